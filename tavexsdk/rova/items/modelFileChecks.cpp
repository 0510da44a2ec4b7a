// The content checks of model files (modelFiles.h): one pass over the bytes, parsing only the
// structure the checks need, with work linear in the file's size. Where the check and the
// importer might read a construct differently, the check refuses it (a real exporter never writes
// it), so what passes is read by both alike.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <zlib.h>
#include <assimp/Importer.hpp>

#include "rova/items/modelFiles.h"
#include "utils/boundedBuffer.h"
#include "utils/errors.h"
#include "utils/zip.h"

namespace rova {

namespace {

using u64 = std::uint64_t;

struct Refused {
    std::string why;
};

[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) {
    return s.size() - std::min(at, s.size()) >= prefix.size() &&
           s.substr(at, prefix.size()) == prefix;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A count as exporters write it: decimal digits, nothing else. Anything the importer would read
// with its own leniency (a sign, hex, trailing text) is refused rather than guessed at.
std::optional<u64> decimal(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    u64 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = 10 * v + static_cast<u64>(c - '0');
    }
    return v;
}

// The importer's separators between values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

u64 saturatingAdd(u64 a, u64 b) { return b > ~u64{0} - a ? ~u64{0} : a + b; }

u64 countTokens(std::string_view text) {
    u64 n = 0;
    bool in = false;
    for (char c : text) {
        if (isSpace(c)) {
            in = false;
        } else if (!in) {
            in = true;
            ++n;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// XML, with the COLLADA rules

struct Element {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> attributes;
    std::string_view attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return v;
        return {};
    }
    bool has(std::string_view key) const {
        return std::any_of(attributes.begin(), attributes.end(),
                           [&](const auto& a) { return a.first == key; });
    }
};

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What the COLLADA rules collect while the document is scanned.
class Collada {
public:
    // An element at `depth` (its children are at depth + 1), `closed` when it has no content;
    // `text` is its text when it is an element whose values are counted.
    void start(const Element& e, int depth, bool closed, std::optional<std::string_view> text) {
        if (endsWith(e.name, "_array")) array(e, text ? countTokens(*text) : 0);
        if (e.name == "accessor") {
            accessors_.push_back({std::string(idref(e)), countOf(e, "count"),
                                  optionalNumber(e, "offset", 0), optionalNumber(e, "stride", 1), 0,
                                  depth});
            openAccessor_ = !closed;
            return;
        }
        if (openAccessor_ && accessors_.back().depth + 1 == depth && e.name == "param")
            accessors_.back().width += e.attribute("type") == "float4x4" ? 16 : 1;
        if (e.name == "vertex_weights") {
            weights_.push_back({optionalNumber(e, "count", 0), 0, 0, 0, depth});
            openWeights_ = !closed;
        }
        if (!isIndexList(e.name)) return;
        const IndexList list = indexList(e.name, text.value_or(std::string_view()));
        if (openWeights_ && weights_.back().depth + 1 == depth) {
            Weights& w = weights_.back();
            if (e.name == "vcount") {
                w.vcounts += list.values;
                w.pairs = saturatingAdd(w.pairs, list.sum);
            } else if (e.name == "v") {
                w.values += list.values;
            }
        }
    }
    // An end tag that leaves `depth` elements open.
    void end(int depth) {
        if (openAccessor_ && accessors_.back().depth > depth) openAccessor_ = false;
        if (openWeights_ && weights_.back().depth > depth) openWeights_ = false;
    }
    // Whether the element's text is needed.
    static bool counted(std::string_view name) {
        return endsWith(name, "_array") || isIndexList(name);
    }

    void finish() const {
        for (const Accessor& a : accessors_) {
            const auto it = arrays_.find(a.source);
            if (it == arrays_.end())
                refuse(fmt::format("an accessor reads '#{}', which is no array of the file",
                                   a.source));
            if (a.count == 0) continue;
            // The importer reads values offset + i * stride + (0 .. width - 1) for i < count.
            const long double last = static_cast<long double>(a.offset) +
                                     static_cast<long double>(a.count - 1) * a.stride +
                                     std::max<u64>(a.width, 1);
            if (last > static_cast<long double>(it->second))
                refuse(fmt::format("an accessor of {} items reaches past the {} values of '#{}'",
                                   a.count, it->second, a.source));
        }
        // The importer sizes a skin's tables by the count and the <vcount> before reading them.
        for (const Weights& w : weights_) {
            if (w.count > w.vcounts)
                refuse(fmt::format("<vertex_weights count=\"{}\"> with {} vertex counts", w.count,
                                   w.vcounts));
            if (w.pairs > w.values / 2)
                refuse(fmt::format("<vertex_weights> claiming {} weights with {} values in <v>",
                                   w.pairs, w.values));
        }
    }

private:
    struct Accessor {
        std::string source;
        u64 count, offset, stride, width;
        int depth;
    };
    struct Weights {
        u64 count, vcounts, pairs, values;
        int depth;
    };
    struct IndexList {
        u64 values = 0;
        u64 sum = 0;
    };

    // Index lists, which the importer reads number after number until the text ends: a token
    // that is no integer would hold it in place for ever, adding zeros.
    static bool isIndexList(std::string_view name) {
        return name == "p" || name == "vcount" || name == "v" || name == "h";
    }
    static IndexList indexList(std::string_view name, std::string_view text) {
        IndexList out;
        std::size_t i = 0;
        for (;;) {
            while (i < text.size() && isSpace(text[i])) ++i;
            if (i >= text.size()) return out;
            const std::size_t start = i;
            while (i < text.size() && !isSpace(text[i])) ++i;
            std::string_view token = text.substr(start, i - start);
            if (token[0] == '-' || token[0] == '+') token.remove_prefix(1);
            if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos)
                refuse(fmt::format("<{}> holding '{}', which is no index", name,
                                   text.substr(start, std::min<std::size_t>(i - start, 20))));
            ++out.values;
            const std::optional<u64> v = decimal(token);
            out.sum = saturatingAdd(out.sum, v ? *v : ~u64{0});
        }
    }

    u64 countOf(const Element& e, std::string_view key) const {
        if (!e.has(key)) refuse(fmt::format("<{}> without its {}", e.name, key));
        const std::optional<u64> v = decimal(e.attribute(key));
        if (!v) refuse(fmt::format("<{}> has {}=\"{}\"", e.name, key, e.attribute(key)));
        return *v;
    }
    u64 optionalNumber(const Element& e, std::string_view key, u64 otherwise) const {
        return e.has(key) ? countOf(e, key) : otherwise;
    }
    // The id an accessor's source names ("#id").
    static std::string_view idref(const Element& e) {
        const std::string_view source = e.attribute("source");
        if (source.size() < 2 || source[0] != '#' || source.find('&') != std::string_view::npos)
            refuse(fmt::format("an accessor with source \"{}\"", source));
        return source.substr(1);
    }
    void array(const Element& e, u64 values) {
        const u64 count = countOf(e, "count");
        if (count > values)
            refuse(fmt::format("<{}> declares {} values and holds {}", e.name, count, values));
        const std::string_view id = e.attribute("id");
        if (id.find('&') != std::string_view::npos)
            refuse(fmt::format("<{}> with id \"{}\"", e.name, id));
        // Of arrays sharing an id the importer keeps one; the smallest decides.
        const auto [it, added] = arrays_.emplace(std::string(id), count);
        if (!added) it->second = std::min(it->second, count);
    }
    std::map<std::string, u64> arrays_;  // id -> the least count given to it
    std::vector<Accessor> accessors_;
    std::vector<Weights> weights_;
    bool openAccessor_ = false, openWeights_ = false;  // the last one's content is being read
};

// Walks the document's markup as the importer's XML reader does (comments, CDATA, processing
// instructions, quoted attribute values), tracking the element depth. The reader stops at the
// first NUL byte, so the walk does too.
void checkXml(std::string_view bytes) {
    const std::string_view s = bytes.substr(0, bytes.find('\0'));
    // The COLLADA rules hold in every XML document: its reader takes a COLLADA element wherever
    // it stands at the top, and no other XML format has arrays or accessors.
    Collada collada;
    int depth = 0;
    std::size_t i = 0;
    const auto skipPast = [&](std::string_view end, const char* what) {
        const std::size_t k = s.find(end, i);
        if (k == std::string_view::npos) refuse(fmt::format("{} that does not end", what));
        i = k + end.size();
    };
    while ((i = s.find('<', i)) != std::string_view::npos) {
        if (startsWith(s, i, "<!--")) {
            i += 4;
            skipPast("-->", "a comment");
        } else if (startsWith(s, i, "<![CDATA[")) {
            skipPast("]]>", "a CDATA section");
        } else if (startsWith(s, i, "<?")) {
            i += 2;
            skipPast("?>", "a processing instruction");
        } else if (startsWith(s, i, "<!")) {  // a document type, without an internal subset
            std::size_t k = s.find_first_of("<>[\"'", i + 2);
            while (k != std::string_view::npos && (s[k] == '"' || s[k] == '\'')) {
                const std::size_t end = s.find(s[k], k + 1);
                k = end == std::string_view::npos ? end : s.find_first_of("<>[\"'", end + 1);
            }
            if (k == std::string_view::npos || s[k] != '>')
                refuse("a document type declaration with an internal subset, or cut short");
            i = k + 1;
        } else if (startsWith(s, i, "</")) {
            if (--depth < 0) refuse("an end tag without its element");
            collada.end(depth);
            i += 2;
            skipPast(">", "an end tag");
        } else {
            Element e;
            std::size_t k = ++i;
            while (k < s.size() && !isSpace(s[k]) && s[k] != '/' && s[k] != '>') ++k;
            if (k == i) refuse("a '<' that starts no element");
            e.name = s.substr(i, k - i);
            bool closed = false;
            for (;;) {
                while (k < s.size() && isSpace(s[k])) ++k;
                if (k >= s.size()) refuse("a start tag that does not end");
                if (s[k] == '>') break;
                if (s[k] == '/') {
                    if (!startsWith(s, k, "/>")) refuse("a stray '/' in a start tag");
                    closed = true;
                    ++k;
                    break;
                }
                const std::size_t nameStart = k;
                while (k < s.size() && !isSpace(s[k]) && s[k] != '=' && s[k] != '/' && s[k] != '>')
                    ++k;
                const std::string_view key = s.substr(nameStart, k - nameStart);
                while (k < s.size() && isSpace(s[k])) ++k;
                if (k >= s.size() || s[k] != '=') refuse("an attribute without a value");
                ++k;
                while (k < s.size() && isSpace(s[k])) ++k;
                if (k >= s.size() || (s[k] != '"' && s[k] != '\'')) refuse("an unquoted attribute");
                const std::size_t end = s.find(s[k], k + 1);
                if (end == std::string_view::npos) refuse("an attribute value that does not end");
                e.attributes.emplace_back(key, s.substr(k + 1, end - k - 1));
                k = end + 1;
            }
            i = k + 1;
            std::optional<std::string_view> text;
            if (Collada::counted(e.name) && !closed) {
                const std::size_t end = s.find('<', i);
                if (end == std::string_view::npos || !startsWith(s, end, "</"))
                    refuse(fmt::format("<{}> holding markup besides its values", e.name));
                text = s.substr(i, end - i);
            }
            if (!closed && ++depth > kMaxModelXmlDepth)
                refuse(fmt::format("elements nested deeper than {} levels", kMaxModelXmlDepth));
            collada.start(e, closed ? depth + 1 : depth, closed, text);
        }
    }
    collada.finish();
}

// ---------------------------------------------------------------------------------------------
// PLY

struct PlyProperty {
    bool list = false;
    int countSize = 0, countCode = 0;  // the list length's type (size in bytes, code below)
    int size = 0;                      // a value's size in bytes
};
struct PlyElement {
    std::string name;
    u64 count = 0;
    std::vector<PlyProperty> properties;
};

// Size of a PLY type name; code: 1 unsigned, 2 signed, 3 floating point. Nothing when unknown.
std::optional<std::pair<int, int>> plyType(std::string_view t) {
    static const std::map<std::string_view, std::pair<int, int>> types = {
        {"char", {1, 2}},  {"int8", {1, 2}},    {"uchar", {1, 1}},  {"uint8", {1, 1}},
        {"short", {2, 2}}, {"int16", {2, 2}},   {"ushort", {2, 1}}, {"uint16", {2, 1}},
        {"int", {4, 2}},   {"int32", {4, 2}},   {"uint", {4, 1}},   {"uint32", {4, 1}},
        {"float", {4, 3}}, {"float32", {4, 3}}, {"double", {8, 3}}, {"float64", {8, 3}}};
    const auto it = types.find(t);
    if (it == types.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Lines as the importer's PLY reader takes them: a line ends at '\n', '\r', '\f' or NUL, and the
// one character that ended it is passed over; a line that starts at such a character begins
// after the next '\n' instead (so "\r\n" ends one line).
class PlyLines {
public:
    explicit PlyLines(std::string_view bytes) : s_(bytes) {}
    std::optional<std::string_view> next() {
        if (at_ >= s_.size()) return std::nullopt;
        if (isBreak(s_[at_])) {
            while (at_ < s_.size() && s_[at_] != '\n') ++at_;
            if (++at_ >= s_.size()) return std::nullopt;
        }
        const std::size_t start = at_;
        while (at_ < s_.size() && !isBreak(s_[at_])) ++at_;
        const std::string_view line = s_.substr(start, at_ - start);
        ++at_;
        return line;
    }
    // Where the next line's reading starts.
    std::size_t position() const { return std::min(at_, s_.size()); }

private:
    static bool isBreak(char c) { return c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
    std::string_view s_;
    std::size_t at_ = 0;
};

// The element records of an ASCII body: one record per line, as the importer reads them.
void walkPlyAscii(PlyLines& lines, const std::vector<PlyElement>& elements) {
    for (const PlyElement& element : elements) {
        for (u64 r = 0; r < element.count; ++r) {
            const std::optional<std::string_view> text = lines.next();
            if (!text) refuse(fmt::format("the data ends before {} record {}", element.name, r));
            const std::vector<std::string_view> line = words(*text);
            std::size_t w = 0;
            for (const PlyProperty& p : element.properties) {
                if (w >= line.size())
                    refuse(fmt::format("{} record {} is cut short", element.name, r));
                if (!p.list) {
                    ++w;
                    continue;
                }
                const std::optional<u64> n = decimal(line[w++]);
                if (!n || *n > line.size() - w)
                    refuse(
                        fmt::format("a list in {} record {} claims more values than its line "
                                    "holds",
                                    element.name, r));
                w += static_cast<std::size_t>(*n);
            }
        }
    }
}

u64 readUnsigned(std::string_view bytes, std::size_t at, int size, bool bigEndian) {
    u64 v = 0;
    for (int b = 0; b < size; ++b) {
        const int k = bigEndian ? b : size - 1 - b;
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    }
    return v;
}

void walkPlyBinary(std::string_view body, const std::vector<PlyElement>& elements, bool bigEndian) {
    u64 at = 0;
    for (const PlyElement& element : elements) {
        for (u64 r = 0; r < element.count; ++r) {
            for (const PlyProperty& p : element.properties) {
                const int head = p.list ? p.countSize : p.size;
                if (static_cast<u64>(head) > body.size() - at)
                    refuse(fmt::format("the data ends inside {} record {}", element.name, r));
                if (!p.list) {
                    at += static_cast<u64>(head);
                    continue;
                }
                u64 n = readUnsigned(body, static_cast<std::size_t>(at), head, bigEndian);
                at += static_cast<u64>(head);
                if (p.countCode == 2 && (n >> (8 * head - 1)) != 0) n = ~u64{0};  // negative
                if (n > (body.size() - at) / static_cast<u64>(p.size))
                    refuse(
                        fmt::format("a list in {} record {} claims more values than the file "
                                    "holds",
                                    element.name, r));
                at += n * static_cast<u64>(p.size);
            }
        }
    }
}

void checkPly(std::string_view bytes) {
    PlyLines lines(bytes);
    lines.next();  // the magic, checked by the caller
    const std::optional<std::string_view> formatLine = lines.next();
    const std::vector<std::string_view> format =
        formatLine ? words(*formatLine) : std::vector<std::string_view>{};
    if (format.size() < 2 || format[0] != "format") refuse("a header without its format");
    const bool ascii = format[1] == "ascii";
    if (!ascii && format[1] != "binary_little_endian" && format[1] != "binary_big_endian")
        refuse(fmt::format("format '{}'", format[1]));

    // The header's lines are taken as the importer's reader takes them only when they are the
    // ones exporters write: comments before the elements, no blank or unknown lines.
    std::vector<PlyElement> elements;
    for (;;) {
        const std::optional<std::string_view> line = lines.next();
        if (!line) refuse("a header without end_header");
        const std::vector<std::string_view> w = words(*line);
        if (w.empty()) refuse("a blank line in the header");
        if (w[0] == "end_header") break;
        if ((w[0] == "comment" || w[0] == "obj_info") && elements.empty()) continue;
        if (w[0] == "element" && w.size() == 3) {
            const std::optional<u64> count = decimal(w[2]);
            if (!count || *count > std::numeric_limits<std::uint32_t>::max())
                refuse(fmt::format("element {} with count '{}'", w[1], w[2]));
            elements.push_back({std::string(w[1]), *count, {}});
        } else if (w[0] == "property" && !elements.empty() && w.size() >= 3) {
            PlyProperty p;
            const bool list = w[1] == "list";
            if (list && w.size() != 5) refuse("a list property without its two types");
            const auto value = plyType(list ? w[3] : w[1]);
            const auto count = list ? plyType(w[2]) : value;
            if (!value || !count || (list && count->second == 3))
                refuse(fmt::format("a property of type '{}'", list ? w[2] : w[1]));
            p.list = list;
            p.size = value->first;
            p.countSize = count->first;
            p.countCode = count->second;
            elements.back().properties.push_back(p);
        } else {
            refuse(fmt::format("a header line '{}'", w[0]));
        }
    }

    // What the counts claim, at the least, against what follows the header: before any record
    // is looked at, so that the walk below is bounded by the file's size.
    const std::string_view body = bytes.substr(lines.position());
    long double need = 0;
    for (const PlyElement& e : elements) {
        u64 least = 0;
        for (const PlyProperty& p : e.properties)
            least += ascii ? 2 : static_cast<u64>(p.list ? p.countSize : p.size);
        need +=
            static_cast<long double>(e.count) * static_cast<long double>(std::max<u64>(least, 1));
        if (need > static_cast<long double>(body.size()) + 1)
            refuse(fmt::format("{} {} records declared in {} bytes of data", e.count, e.name,
                               body.size()));
    }
    if (ascii)
        walkPlyAscii(lines, elements);
    else
        walkPlyBinary(body, elements, format[1] == "binary_big_endian");
}

// ---------------------------------------------------------------------------------------------
// FBX and X: nesting, and the binary FBX records

// Deepest '{' nesting of a text format whose reader recurses once per level. Every '{' counts,
// a '}' only outside comments (from `comment` to the line's end) and double-quoted strings: the
// count never falls short of the reader's, whatever it takes for a comment. The reader stops at
// NUL, so the count does too.
void checkBraces(std::string_view bytes, std::string_view comment) {
    const std::string_view s = bytes.substr(0, bytes.find('\0'));
    int depth = 0;
    bool quoted = false, commented = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '{' && ++depth > kMaxModelXmlDepth)
            refuse(fmt::format("braces nested deeper than {} levels", kMaxModelXmlDepth));
        if (c == '\n' || c == '\r') {
            commented = false;
        } else if (commented) {
        } else if (quoted) {
            quoted = c != '"';
        } else if (c == '"') {
            quoted = true;
        } else if (startsWith(s, i, comment)) {
            commented = true;
        } else if (c == '}') {
            depth = std::max(depth - 1, 0);
        }
    }
}

// The counts of a text X file's meshes: the importer sizes a Mesh's vertices and faces, and a
// MeshNormals' normals, by the counts that open them, before reading them; each entry takes a
// value (three for a vector), so a count must fit in the values that follow it. Tokens as the
// importer's reader takes them: separated by white space, ',', ';' and braces, comments from
// "//" or "#" at a token's start to the line's end. Two passes, nothing stored per token.
void checkXCounts(std::string_view s) {
    const auto tokens = [&](const auto& each) {
        std::size_t i = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';') {
                ++i;
            } else if (c == '#' || startsWith(s, i, "//")) {
                while (i < s.size() && s[i] != '\n') ++i;
            } else {
                const std::size_t start = i++;
                if (c != '{' && c != '}')
                    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) &&
                           std::string_view(",;{}").find(s[i]) == std::string_view::npos)
                        ++i;
                each(s.substr(start, i - start));
            }
        }
    };
    u64 total = 0;
    tokens([&](std::string_view) { ++total; });
    // The count as the reader takes it: a '-' makes it huge, digits up to the first other
    // character; `after` values follow it, `per` needed for each entry.
    const auto count = [](std::string_view t, u64 after, u64 per, std::string_view what) {
        const std::size_t digits = std::min(t.find_first_not_of("0123456789"), t.size());
        const u64 n = digits == 0 ? 0 : digits > 12 ? ~u64{0} : *decimal(t.substr(0, digits));
        if (t[0] == '-' || (digits > 0 && (n > after || n * per > after)))
            refuse(fmt::format("{} count {} in a text X file, with {} values after it", what, t,
                               after));
        return n;
    };
    std::string_view before[2];  // the two tokens before the current one
    u64 index = 0, faces = 0;    // faces: the index of a Mesh's face count, when one is due
    bool normals = false;        // the count due next opens a MeshNormals
    enum { None, Due, Vertices } state = None;
    tokens([&](std::string_view t) {
        const u64 after = total - index - 1;
        if (state == Due) {  // the token after "Mesh [name] {"
            const u64 n = count(t, after, 3, normals ? "a normal" : "a Mesh's vertex");
            state = normals ? None : Vertices;
            faces = index + 1 + 3 * n;
        } else if (state == Vertices && index == faces) {
            count(t, after, 1, "a Mesh's face");
            state = None;
        }
        // "Mesh {" or "Mesh name {", not "template Mesh {"
        const auto kind = [](std::string_view k) { return k == "Mesh" || k == "MeshNormals"; };
        if (t == "{" && ((kind(before[0]) && before[1] != "template") ||
                         (kind(before[1]) && before[0] != "{" && before[0] != "}"))) {
            state = Due;
            normals = (kind(before[0]) ? before[0] : before[1]) == "MeshNormals";
        }
        before[1] = before[0];
        before[0] = t;
        ++index;
    });
}

// The tokens of a binary X file, walked as the importer's reader takes them: each token's data
// inside the file, braces nested at most kMaxModelXmlDepth deep, and the number that opens a
// Mesh or MeshNormals (its vertex or normal count) within what the rest of the file can hold.
void checkXBinary(std::string_view b) {
    const u64 floatSize = startsWith(b, 12, "0064") ? 8 : 4;
    const auto le = [&](u64 at, int bytes) {
        if (at > b.size() || b.size() - at < static_cast<u64>(bytes))
            refuse("a binary X token cut short");
        u64 v = 0;
        for (int k = bytes - 1; k >= 0; --k)
            v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(at) + k]);
        return v;
    };
    // The numbers the reader takes after a Mesh's brace, from `from`: its vertex count, three
    // coordinates a vertex, then its face count (a MeshNormals' face count must match the
    // Mesh's, so only its first counts). A run of numbers is a list (the list's token and its
    // length) or, after any other word, one number; ints and floats share the run.
    const auto meshCounts = [&](u64 from, bool normals) {
        u64 left = 0;
        const auto number = [&](u64 listToken, u64 size) {
            if (left == 0 && b.size() - from >= 2) {
                const bool list = le(from, 2) == listToken && b.size() - from >= 6;
                from += 2;
                left = list ? le(from, 4) : 1;
                from += list ? 4 : 0;
            }
            left -= left > 0 ? 1 : 0;
            if (b.size() - from < size) {
                from = b.size();
                return u64{0};
            }
            from += size;
            return le(from - size, static_cast<int>(size));
        };
        const u64 vertices = number(6, 4);
        if (static_cast<long double>(vertices) * 3 * floatSize >
            static_cast<long double>(b.size() - from))
            refuse(fmt::format("a Mesh's count {} in a binary X file, with {} bytes after it",
                               vertices, b.size() - from));
        if (normals) return;
        for (u64 k = 0; k < 3 * vertices; ++k) number(7, floatSize);
        const u64 faces = number(6, 4);
        if (static_cast<long double>(faces) * 4 > static_cast<long double>(b.size() - from))
            refuse(fmt::format("a Mesh's face count {} in a binary X file, with {} bytes after it",
                               faces, b.size() - from));
    };
    u64 at = 16;
    int depth = 0;
    bool normals = false;                      // the Mesh being read is a MeshNormals
    enum { None, Named, Opened } mesh = None;  // a Mesh's name, then its brace, were read
    bool afterTemplate = false;
    while (b.size() - at >= 2) {
        const u64 token = le(at, 2);
        at += 2;
        const auto data = [&](u64 n, u64 size) {
            if (n > (b.size() - at) / size) refuse("a binary X token reaching past the file");
            at += n * size;
        };
        if (mesh == Opened) {
            if (token != 3 && token != 6)
                refuse("a Mesh in a binary X file not opening with a count");
            meshCounts(at - 2, normals);
        }
        const auto length = [&] {
            const u64 n = le(at, 4);
            at += 4;
            return n;
        };
        const bool templateNext = token == 0x1f;
        switch (token) {
            case 1: {  // a name
                const u64 n = length();
                const std::string_view name =
                    b.substr(static_cast<std::size_t>(at),
                             static_cast<std::size_t>(std::min<u64>(n, b.size() - at)));
                data(n, 1);
                if (!afterTemplate && (name == "Mesh" || name == "MeshNormals")) {
                    mesh = Named;
                    normals = name == "MeshNormals";
                } else if (mesh != Named) {
                    mesh = None;
                }
                afterTemplate = false;
                continue;
            }
            case 2:
                data(length() + 2, 1);
                break;  // a string and its terminator
            case 3:
                data(4, 1);
                break;
            case 5:
                data(16, 1);
                break;
            case 6:
                data(length(), 4);
                break;
            case 7:
                data(length(), floatSize);
                break;
            case 0x0a:
                if (++depth > kMaxModelXmlDepth)
                    refuse(fmt::format("braces nested deeper than {} levels", kMaxModelXmlDepth));
                break;
            case 0x0b:
                depth = std::max(depth - 1, 0);
                break;
            default:
                if (token < 0x0c ||
                    (token > 0x14 && token != 0x1f && (token < 0x28 || token > 0x34)))
                    refuse(fmt::format("a binary X token of unknown kind {}", token));
        }
        mesh = mesh == Named && token == 0x0a ? Opened : None;
        afterTemplate = templateNext;
    }
}

// The content of a compressed X file, inflated as the importer inflates it: after the 16-byte
// header and 6 bytes it skips, blocks of a 16-bit length, "CK" and raw deflate data, each block
// inflating to at most 32786 bytes with the one before as its dictionary. The importer makes
// room for 32786 bytes a block before inflating, so the blocks must be ones their bytes can
// fill (deflate shrinks 1032:1 at most).
std::string inflateX(std::string_view b) {
    constexpr std::size_t kBlock = 32786;
    std::size_t at = 22, blocks = 0;
    for (std::size_t p = at; p + 3 < b.size(); ++blocks) {
        const std::size_t length = static_cast<unsigned char>(b[p]) |
                                   static_cast<std::size_t>(static_cast<unsigned char>(b[p + 1]))
                                       << 8;
        if (length >= kBlock || b.substr(p + 2, 2) != "CK") return {};  // the importer refuses it
        p += 4 + length;
    }
    if (static_cast<long double>(blocks) * kBlock > 1032.0L * b.size() + kBlock)
        refuse(fmt::format("a compressed X file of {} bytes claiming {} blocks", b.size(), blocks));
    std::string out;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        refuse("a compressed X file the check cannot inflate");
    std::string block(kBlock, '\0');
    while (at + 3 < b.size()) {
        const std::size_t length = static_cast<unsigned char>(b[at]) |
                                   static_cast<std::size_t>(static_cast<unsigned char>(b[at + 1]))
                                       << 8;
        at += 4;
        const std::size_t given = std::min(length, b.size() - at);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + at));
        z.avail_in = static_cast<uInt>(given);
        z.next_out = reinterpret_cast<Bytef*>(block.data());
        z.avail_out = static_cast<uInt>(kBlock);
        const int status = inflate(&z, Z_SYNC_FLUSH);
        const std::size_t made = kBlock - z.avail_out;
        if (status != Z_OK && status != Z_STREAM_END) break;  // the importer fails here too
        out.append(block, 0, made);
        inflateReset(&z);
        inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(block.data()),
                             static_cast<uInt>(made));
        at += length;
    }
    inflateEnd(&z);
    return out;
}

// The records of a binary FBX file, walked as the importer's tokenizer walks them, without its
// recursion: every record, property and array inside its parent and the file, nesting bounded.
// A zlib-compressed array is sized from the count it declares before it is inflated, so the
// count must be one that its compressed bytes can hold (deflate shrinks 1032:1 at most).
void checkFbxBinary(std::string_view b) {
    const auto word = [&](u64& at, u64 limit, int bytes) {
        if (at > limit || limit - at < static_cast<u64>(bytes))
            refuse("a binary FBX record cut short");
        u64 v = 0;
        for (int k = bytes - 1; k >= 0; --k)
            v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(at) + k]);
        at += static_cast<u64>(bytes);
        return v;
    };
    const auto skip = [&](u64& at, u64 limit, u64 n) {
        if (at > limit || limit - at < n) refuse("a binary FBX value reaching past its record");
        at += n;
    };
    u64 at = 23;
    const bool wide = word(at, b.size(), 4) >= 7500;
    const int w = wide ? 8 : 4;
    const u64 sentinel = 3 * static_cast<u64>(w) + 1;
    std::vector<u64> ends;  // the records whose nested records are being read
    for (;;) {
        const u64 limit = ends.empty() ? b.size() : ends.back() - sentinel;
        if (!ends.empty() && at >= limit) {  // a nested list ends with its all-zero sentinel
            if (b.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(sentinel)) !=
                std::string(static_cast<std::size_t>(sentinel), '\0'))
                refuse("a binary FBX record without its end marker");
            at += sentinel;
            if (at != ends.back()) refuse("a binary FBX record of the wrong length");
            ends.pop_back();
            continue;
        }
        if (ends.empty() && at >= b.size()) return;
        const u64 end = word(at, limit, w);
        if (end == 0) {
            if (ends.empty()) return;  // the footer
            continue;
        }
        if (end > limit || end < at) refuse("a binary FBX record ending outside its parent");
        const u64 count = word(at, limit, w);
        const u64 length = word(at, limit, w);
        skip(at, limit, word(at, limit, 1));  // the name
        const u64 first = at;
        if (length > limit - at || count > length)
            refuse("binary FBX properties outside their record");
        const u64 stop = at + length;
        for (u64 i = 0; i < count; ++i) {
            const u64 type = word(at, stop, 1);
            switch (static_cast<char>(type)) {
                case 'Y':
                    skip(at, stop, 2);
                    break;
                case 'C':
                    skip(at, stop, 1);
                    break;
                case 'I':
                case 'F':
                    skip(at, stop, 4);
                    break;
                case 'D':
                case 'L':
                    skip(at, stop, 8);
                    break;
                case 'R':
                case 'S':
                    skip(at, stop, word(at, stop, 4));
                    break;
                case 'b':
                    at = stop;
                    break;
                case 'f':
                case 'd':
                case 'l':
                case 'i':
                case 'c': {
                    const u64 n = word(at, stop, 4), encoding = word(at, stop, 4);
                    const u64 bytes = word(at, stop, 4);
                    const u64 stride = type == 'c' ? 1 : (type == 'f' || type == 'i') ? 4 : 8;
                    if (encoding > 1 || (encoding == 0 && n * stride != bytes) ||
                        (encoding == 1 && n * stride > 1032 * bytes + 1032))
                        refuse(
                            fmt::format("a binary FBX array of {} values in {} bytes", n, bytes));
                    skip(at, stop, bytes);
                    break;
                }
                default:
                    refuse("a binary FBX property of unknown type");
            }
        }
        if (at - first != length) refuse("binary FBX properties of the wrong length");
        if (at < end) {
            if (end - at < sentinel) refuse("a binary FBX record without its end marker");
            if (ends.size() >= static_cast<std::size_t>(kMaxModelXmlDepth))
                refuse(fmt::format("records nested deeper than {} levels", kMaxModelXmlDepth));
            ends.push_back(end);
        } else if (at != end) {
            refuse("a binary FBX record of the wrong length");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Binary glTF

// The importer makes room for a binary glTF's JSON (and its version 1 scene) by the length the
// header gives, before reading it: that length, and the binary chunk's, must lie in the file.
void checkGlb(std::string_view b) {
    const auto le32 = [&](std::size_t at) -> u64 {
        if (b.size() < at + 4) refuse("a binary glTF header cut short");
        u64 v = 0;
        for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
        return v;
    };
    const u64 json = le32(12);
    if (json > b.size() - std::min<u64>(b.size(), 20))
        refuse(fmt::format("a binary glTF declaring {} bytes of JSON in {}", json, b.size()));
    if (le32(4) != 2) return;
    const u64 body = 20 + ((json + 3) & ~u64{3}) + 8;  // where the binary chunk's data starts
    if (le32(8) >= body &&
        le32(static_cast<std::size_t>(body - 8)) > b.size() - std::min<u64>(b.size(), body))
        refuse("a binary glTF whose binary chunk reaches past the file");
}

// ---------------------------------------------------------------------------------------------

bool looksZipped(std::string_view bytes) {
    if (startsWith(bytes, 0, "PK\x03\x04")) return true;
    // The importer's zip reader finds an archive by its end record, wherever the data starts.
    const std::size_t tail = std::min<std::size_t>(bytes.size(), 65535 + 22);
    return bytes.substr(bytes.size() - tail).find("PK\x05\x06") != std::string_view::npos;
}

// Whether the importer's content detection takes the data for XML.
bool looksXml(std::string_view bytes) {
    std::size_t i = startsWith(bytes, 0, "\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && isSpace(bytes[i])) ++i;
    if (i + 1 < bytes.size() && bytes[i] == '<') {
        const char c = bytes[i + 1];
        if (c == '?' || c == '!' || c == '_' || c == ':' ||
            std::isalpha(static_cast<unsigned char>(c)))
            return true;
    }
    // The importer's COLLADA reader claims data with "<collada" near its start.
    return lower(bytes.substr(0, 200)).find("<collada") != std::string::npos;
}

// Whether one of the importer's readers takes files with this extension.
bool importerReads(const std::string& extension) {
    static const std::set<std::string> extensions = [] {
        std::string list;  // "*.3ds;*.obj;..."
        Assimp::Importer().GetExtensionList(list);
        std::set<std::string> out;
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t end = std::min(list.find(';', at), list.size());
            const std::string_view item = std::string_view(list).substr(at, end - at);
            if (startsWith(item, 0, "*.")) out.insert(lower(item.substr(2)));
            at = end + 1;
        }
        return out;
    }();
    return !extension.empty() && extensions.count(extension) != 0;
}

// `named`: a file that a model names, which its reader takes for what the extension says (a
// glTF buffer is data, whatever its bytes look like); otherwise the importer picks the reader
// by the extension, and by the content when no reader takes the extension.
void checkBytes(std::string_view bytes, const std::string& name, tavex::ByteBudget* zipped,
                bool named) {
    const std::size_t dot = name.find_last_of('.');
    const std::size_t slash = name.find_last_of("/\\");
    const std::string extension =
        dot == std::string::npos || (slash != std::string::npos && dot < slash)
            ? std::string()
            : lower(std::string_view(name).substr(dot + 1));
    const bool sniffed = !named && !importerReads(extension);
    const auto readAs = [&](std::initializer_list<std::string_view> extensions) {
        return sniffed ||
               std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
    };
    if (readAs({"ply"}) && lower(bytes.substr(0, 3)) == "ply") checkPly(bytes);
    // The COLLADA reader opens what it reads as a zip archive first (.zae), 3MF is one.
    if (readAs({"dae", "zae", "xml", "3mf"}) && looksZipped(bytes)) {
        if (zipped == nullptr) refuse("a zip archive inside a zip archive");
        try {
            tavex::ZipReader zip(bytes, *zipped);
            for (const tavex::ZipMember& member : zip.members()) {
                try {  // members are read as the archive's format says: mostly XML
                    checkBytes(zip.read(member, *zipped), std::string(member.name), nullptr, false);
                } catch (const Refused& r) {
                    refuse(fmt::format("member '{}': {}", member.name, r.why));
                }
                zip.take(member);  // freed, not refunded: the limit counts all that is inflated
            }
        } catch (const tavex::DecodeError& e) {
            refuse(std::string("a zip archive the kit cannot check: ") + e.what());
        }
        return;
    }
    if (readAs({"dae", "xml", "irrmesh", "irr", "x3d", "amf", "xgl"}) &&
        (!sniffed || looksXml(bytes)))
        checkXml(bytes);
    if (readAs({"fbx"})) {
        if (startsWith(bytes, 0, "Kaydara FBX Binary"))
            checkFbxBinary(bytes);
        else if (extension == "fbx" || lower(bytes.substr(0, 200)).find("fbx") != std::string::npos)
            checkBraces(bytes, ";");  // text FBX
    }
    if (readAs({"glb", "gltf"}) && startsWith(bytes, 0, "glTF")) checkGlb(bytes);
    if (readAs({"x"}) && startsWith(bytes, 0, "xof ") && bytes.size() >= 16) {
        const std::string_view kind = bytes.substr(8, 4);
        const std::string inflated =
            kind == "tzip" || kind == "bzip" ? inflateX(bytes) : std::string();
        // What the importer parses: the file itself, or the header and the inflated data.
        if (kind == "txt " || kind == "tzip") {
            const std::string_view text = inflated.empty() ? bytes : std::string_view(inflated);
            checkBraces(text, "//");
            checkXCounts(text);
        } else if (kind == "bin ") {
            checkXBinary(bytes);
        } else if (kind == "bzip") {
            checkXBinary(std::string(bytes.substr(0, 16)) + inflated);
        }
    }
}

}  // namespace

void check_model_file(std::string_view bytes, const std::string& name, bool named) {
    tavex::ByteBudget zipped(kMaxZippedModelBytes);
    try {
        checkBytes(bytes, name, &zipped, named);
    } catch (const Refused& r) {
        throw tavex::ValueError(fmt::format("{}: {}", name, r.why));
    }
}

}  // namespace rova
