/*
 * Builds five 128-row colour tables once as the library loads and maps data through them. apply
 * fixes the input's layout and depth, lookup_any dispatches on the element type, and lookup writes
 * three table components per input element, with entry_of choosing the row. Four tables are parsed
 * from RRGGBB text into float rows, and yellow_red is computed in double. A table's depth
 * therefore sets both the output depth and the Vec type that apply_one returns. The tables are
 * only read after load: the *_data functions hand out copies, and by_name resolves a name to one
 * of the Mat overloads.
 */
#include "utils/media/colormap.h"

#include <cmath>
#include <string>
#include <type_traits>

#include "utils/errors.h"
#include "utils/processWide.h"

namespace tavex {
namespace {

// Rows of every table. entry_of's top row is kEntries - 1 = 127, and each hex string holds
// kEntries * 3 two-digit components.
constexpr int kEntries = 128;

// viridis: 128 colours as RRGGBB, entry 0 first.
const char* const kViridisHex =
    "44015444035745065A46095C460C5F470F62471265471567"
    "47186A481A6C481D6F482071482273472575472777472A79"
    "472C7B462F7C46317E45347F453681443982433B83423D84"
    "4240854142864044873F47883E49893D4B893C4D8A3B508A"
    "3A528B39548B38568B37588C365A8C355C8C345E8D33608D"
    "32628D31648D31668D30688D2F6A8D2E6C8E2D6E8E2C708E"
    "2C728E2B748E2A768E29788E287A8E287B8E277D8E267F8E"
    "26818E25838D24858D23878D23898D228A8D218C8D218E8C"
    "20918C1F938B1F958B1E978A1E998A1E9A891E9C891E9E88"
    "1EA0871FA28620A48521A68522A78423A98225AB8127AD80"
    "29AF7F2BB17D2EB27C30B47A33B67936B87739B9763DBB74"
    "40BD7244BE7047C06E4BC26C4FC36953C56757C6655BC862"
    "60C96064CB5D69CC5B6DCE5872CF5577D0527CD24F81D34C"
    "86D4498BD54690D64395D73F9AD83C9FD938A5DA35AADB32"
    "AFDC2EB5DD2BBADE27BFDF24C5DF21CAE01ECFE11CD4E11A"
    "DAE218DFE318E4E318E9E419EEE51BF3E51EF8E621FDE724";

// coolwarm: 128 colours as RRGGBB, entry 0 first.
const char* const kCoolwarmHex =
    "3A4CC03C4FC33F53C64156C9435ACC465DCF4860D14B64D4"
    "4D67D7506BDA526EDC5571DE5775E15A78E35C7BE55F7EE7"
    "6182EA6485EB6788ED698BEF6C8EF16F91F27194F47497F5"
    "779AF67A9DF87CA0F97FA2FA82A5FB85A8FB87AAFC8AADFD"
    "8DAFFD90B2FE92B4FE95B7FE98B9FE9BBBFE9DBDFEA0BFFE"
    "A3C1FEA6C3FDA8C5FDABC7FCAEC9FCB0CBFBB3CCFAB6CEF9"
    "B8CFF8BBD1F7BDD2F6C0D3F5C2D4F3C5D5F2C7D6F0C9D7EE"
    "CCD8EDCED9EBD0DAE9D2DAE7D5DBE5D7DBE2D9DCE0DBDCDE"
    "DEDBDAE0DAD7E2D9D4E4D8D1E6D7CFE7D6CCE9D4C9EBD3C6"
    "ECD1C3EDCFC0EFCEBCF0CCB9F1CAB6F2C8B3F3C6B0F4C4AD"
    "F4C2AAF5C0A7F6BDA4F6BBA0F6B99DF6B69AF7B397F7B194"
    "F7AE91F6AB8DF6A98AF6A687F6A384F5A081F49D7EF49A7B"
    "F39678F29375F19072F08D6FEF896CEE8669EC8266EB7F63"
    "EA7B60E8775DE6745AE57057E36C54E16852DF644FDD604C"
    "DB5C4AD95847D75444D44F42D24B3FCF463DCD423ACA3D38"
    "C83835C53233C22D31BF282EBC1F2CB9162AB60D28B30326";

// jet: 128 colours as RRGGBB, entry 0 first.
const char* const kJetHex =
    "00007F00008800009100009A0000A30000AC0000B60000BF"
    "0000C80000D10000DA0000E30000EC0000F50000FE0000FF"
    "0000FF0008FF0010FF0018FF0020FF0028FF0030FF0038FF"
    "0040FF0048FF0050FF0058FF0060FF0068FF0070FF0078FF"
    "0080FF0088FF0090FF0098FF00A0FF00A8FF00B0FF00B8FF"
    "00C0FF00C8FF00D0FF00D8FF00E0FA02E8F408F0ED0FF8E7"
    "15FFE11CFFDA22FFD429FFCD2FFFC736FFC03CFFBA42FFB3"
    "49FFAD4FFFA656FFA05CFF9A63FF9369FF8D70FF8676FF80"
    "80FF7686FF708DFF6993FF639AFF5CA0FF56A6FF4FADFF49"
    "B3FF42BAFF3CC0FF36C7FF2FCDFF29D4FF22DAFF1CE0FF15"
    "E7FF0FEDFF08F4F802FAF000FFE900FFE200FFDA00FFD300"
    "FFCB00FFC400FFBD00FFB500FFAE00FFA600FF9F00FF9800"
    "FF9000FF8900FF8100FF7A00FF7300FF6B00FF6400FF5C00"
    "FF5500FF4D00FF4600FF3F00FF3700FF3000FF2800FF2100"
    "FF1A00FE1200F50B00EC0300E30000DA0000D10000C80000"
    "BF0000B60000AC0000A300009A00009100008800007F0000";

// autumn: 128 colours as RRGGBB, entry 0 first.
const char* const kAutumnHex =
    "FF0000FF0200FF0400FF0600FF0800FF0A00FF0C00FF0E00"
    "FF1000FF1200FF1400FF1600FF1800FF1A00FF1C00FF1E00"
    "FF2000FF2200FF2400FF2600FF2800FF2A00FF2C00FF2E00"
    "FF3000FF3200FF3400FF3600FF3800FF3A00FF3C00FF3E00"
    "FF4000FF4100FF4400FF4600FF4800FF4900FF4C00FF4E00"
    "FF5000FF5100FF5400FF5600FF5800FF5900FF5C00FF5E00"
    "FF6000FF6100FF6400FF6600FF6800FF6900FF6C00FF6E00"
    "FF7000FF7100FF7400FF7600FF7800FF7900FF7C00FF7E00"
    "FF8100FF8300FF8500FF8700FF8900FF8B00FF8D00FF8F00"
    "FF9100FF9300FF9500FF9700FF9900FF9B00FF9D00FF9F00"
    "FFA100FFA300FFA500FFA700FFA900FFAB00FFAD00FFAF00"
    "FFB100FFB300FFB500FFB700FFB900FFBB00FFBD00FFBF00"
    "FFC100FFC300FFC500FFC700FFC900FFCB00FFCD00FFCF00"
    "FFD100FFD300FFD500FFD700FFD900FFDB00FFDD00FFDF00"
    "FFE100FFE300FFE500FFE700FFE900FFEB00FFED00FFEF00"
    "FFF100FFF300FFF500FFF700FFF900FFFB00FFFD00FFFF00";
// Each component is the stored integer divided by 255 in single precision.
cv::Mat table_from_hex(const char* hex) {
    cv::Mat table(kEntries, 3, CV_32F);
    // Component i of the 384 fills row i / 3 and column i % 3, so i = 5 lands in row 1, column 2.
    // Each pair of hex digits gives 0..255, and 255 becomes exactly 1.0f.
    for (int i = 0; i < kEntries * 3; ++i) {
        int value = std::stoi(std::string(hex + 2 * i, 2), nullptr, 16);
        table.at<float>(i / 3, i % 3) = static_cast<float>(value) / 255.0f;
    }
    return table;
}

// Yellow (1, 1, 0) to red (1, 0, 0) in 128 even steps, both ends exact.
cv::Mat yellow_red_table() {
    // Kept in double, unlike the parsed tables, so yellow_red results are CV_64F and its
    // single-value form returns Vec3d. Row 64, for instance, gets green 1 - 64/127, about 0.496.
    cv::Mat table(kEntries, 3, CV_64F);
    for (int i = 0; i < kEntries; ++i) {
        table.at<double>(i, 0) = 1.0;
        table.at<double>(i, 1) = 1.0 - static_cast<double>(i) / (kEntries - 1);
        table.at<double>(i, 2) = 0.0;
    }
    table.at<double>(kEntries - 1, 1) = 0.0;
    return table;
}

enum class Map { Viridis, Coolwarm, Jet, Autumn, YellowRed };

// Made as the library loads.
struct Tables {
    // The array order must follow Map's enumerators, because table() indexes it by the
    // enumerator's value.
    const cv::Mat of[5] = {table_from_hex(kViridisHex), table_from_hex(kCoolwarmHex),
                           table_from_hex(kJetHex), table_from_hex(kAutumnHex), yellow_red_table()};
};
const ProcessWide<Tables> tables_made_at_load;

const cv::Mat& table(Map map) { return ProcessWide<Tables>::get().of[static_cast<int>(map)]; }

// Table row of one value; the product is formed in the value's own type, as the lookup promises.
template <class T>
int entry_of(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!(value > T(0))) return 0;  // also NaN
        if (value >= T(1)) return kEntries - 1;
        // Multiplied in T. A float 0.5 gives 63.5 and so row 63, and a float 0.999 gives 126.873
        // and so row 126; only 1 and above reach row 127.
        T scaled = value * static_cast<T>(kEntries - 1);
        return static_cast<int>(scaled);
    } else {
        // Integers have nothing between 0 and 1: 0 and below take row 0, and 1 and above take row
        // 127.
        if (value <= T(0)) return 0;
        return value >= T(1) ? kEntries - 1 : 0;
    }
}

template <class T, class Out>
void lookup(const cv::Mat& data, const cv::Mat& lut, cv::Mat& out) {
    // Each channel of each element is looked up on its own and writes three consecutive outputs,
    // so a 2-channel element fills six output channels. The flat indexing relies on apply passing
    // a continuous input and a freshly allocated output.
    const std::size_t count = data.total() * data.channels();
    const T* in = data.ptr<T>();
    Out* dst = out.ptr<Out>();
    for (std::size_t i = 0; i < count; ++i) {
        const Out* row = lut.ptr<Out>(entry_of(in[i]));
        dst[3 * i] = row[0];
        dst[3 * i + 1] = row[1];
        dst[3 * i + 2] = row[2];
    }
}

template <class Out>
void lookup_any(const cv::Mat& data, const cv::Mat& lut, cv::Mat& out) {
    // CV_16F never arrives here, because apply converts it to float first; any other depth not
    // listed is refused.
    switch (data.depth()) {
        case CV_8U:
            return lookup<uint8_t, Out>(data, lut, out);
        case CV_8S:
            return lookup<int8_t, Out>(data, lut, out);
        case CV_16U:
            return lookup<uint16_t, Out>(data, lut, out);
        case CV_16S:
            return lookup<int16_t, Out>(data, lut, out);
        case CV_32S:
            return lookup<int32_t, Out>(data, lut, out);
        case CV_32F:
            return lookup<float, Out>(data, lut, out);
        case CV_64F:
            return lookup<double, Out>(data, lut, out);
        default:
            throw TypeError("colour maps take numeric data");
    }
}

cv::Mat apply(Map map, const cv::Mat& data) {
    const cv::Mat& lut = table(map);
    // Non-continuous views, such as a cropped region, are copied so that lookup can walk the
    // elements as one flat array.
    cv::Mat input = data.isContinuous() ? data : data.clone();
    if (input.depth() == CV_16F) input.convertTo(input, CV_32F);
    const int channels = input.channels() * 3;
    // Each input channel becomes three, so inputs with more than CV_CN_MAX / 3 channels cannot be
    // expressed as one Mat type.
    if (channels > CV_CN_MAX) throw ValueError("too many channels for a colour map result");
    // Same dimensions as the input, with the depth taken from the table. A 480 x 640 CV_8UC1 input
    // gives 480 x 640 CV_32FC3 for viridis and CV_64FC3 for yellow_red.
    cv::Mat out(input.dims, input.size.p, CV_MAKETYPE(lut.depth(), channels));
    // Out must equal the table's element type, since lookup reads the table rows as Out.
    if (lut.depth() == CV_64F) {
        lookup_any<double>(input, lut, out);
    } else {
        lookup_any<float>(input, lut, out);
    }
    return out;
}

template <class Vec>
Vec apply_one(Map map, double value) {
    const cv::Mat& lut = table(map);
    using Out = typename Vec::value_type;
    // value_type has to match the table's depth, which is why yellow_red alone returns Vec3d. The
    // row comes from entry_of<double>, so a single value is scaled in double precision even for
    // the float tables.
    const Out* row = lut.ptr<Out>(entry_of(value));
    return Vec(row[0], row[1], row[2]);
}

}  // namespace

cv::Mat cm::viridis(const cv::Mat& data) { return apply(Map::Viridis, data); }
cv::Mat cm::coolwarm(const cv::Mat& data) { return apply(Map::Coolwarm, data); }
cv::Mat cm::jet(const cv::Mat& data) { return apply(Map::Jet, data); }
cv::Mat cm::autumn(const cv::Mat& data) { return apply(Map::Autumn, data); }
cv::Mat cm::yellow_red(const cv::Mat& data) { return apply(Map::YellowRed, data); }

cv::Vec3f cm::viridis(double value) { return apply_one<cv::Vec3f>(Map::Viridis, value); }
cv::Vec3f cm::coolwarm(double value) { return apply_one<cv::Vec3f>(Map::Coolwarm, value); }
cv::Vec3f cm::jet(double value) { return apply_one<cv::Vec3f>(Map::Jet, value); }
cv::Vec3f cm::autumn(double value) { return apply_one<cv::Vec3f>(Map::Autumn, value); }
cv::Vec3d cm::yellow_red(double value) { return apply_one<cv::Vec3d>(Map::YellowRed, value); }

cm::MapFunction cm::by_name(std::string_view name) {
    // The casts pick the Mat overload of each overloaded name. Lookup is a linear scan of the five
    // entries, with an exact, case-sensitive match.
    static const std::pair<std::string_view, MapFunction> kMaps[] = {
        {"viridis", static_cast<MapFunction>(&cm::viridis)},
        {"coolwarm", static_cast<MapFunction>(&cm::coolwarm)},
        {"jet", static_cast<MapFunction>(&cm::jet)},
        {"autumn", static_cast<MapFunction>(&cm::autumn)},
        {"yellow_red", static_cast<MapFunction>(&cm::yellow_red)}};
    for (const auto& [map_name, function] : kMaps) {
        if (map_name == name) return function;
    }
    throw AttributeError("type object 'cm' has no attribute '" + std::string(name) + "'");
}

// Each of these clones, so a caller who changes the returned table cannot alter the shared one
// that every map reads.
cv::Mat viridis_data() { return table(Map::Viridis).clone(); }
cv::Mat coolwarm_data() { return table(Map::Coolwarm).clone(); }
cv::Mat jet_data() { return table(Map::Jet).clone(); }
cv::Mat autumn_data() { return table(Map::Autumn).clone(); }
cv::Mat yellow_red_data() { return table(Map::YellowRed).clone(); }

}  // namespace tavex
