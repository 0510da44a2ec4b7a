// Reads back what a recording file holds, through the HDF5 C library directly, so the tests check
// the file format rather than the recorder's own view of it.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavex::testing {

// One element of the timestamps dataset as timestamps() reads it; HDF5 matches the file's compound
// members to this layout by the names "timestamp_ns" and "frame_type".
struct StampElement {
    std::int64_t timestamp_ns;
    char frame_type;
};

// Extent and stored type of a dataset; dims and max_dims hold one entry per axis, so a scalar
// dataset has both empty.
struct DatasetInfo {
    std::vector<hsize_t> dims;
    std::vector<hsize_t> max_dims;
    H5T_class_t type_class;
    std::size_t type_size;
};

class RecordingReader {
public:
    // Opens read-only; on failure file_ stays negative, which ok() reports and the destructor
    // skips, while the other methods do not check it.
    explicit RecordingReader(const std::filesystem::path& path)
        : file_(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
    ~RecordingReader() {
        if (file_ >= 0) H5Fclose(file_);
    }
    // Copies are deleted so that only one reader ever closes the file handle.
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    bool ok() const { return file_ >= 0; }

    // Names of the root's members, in the file's order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Walks the root's links by the name index in increasing order; the callback returns 0 to
        // keep going and appends each name through the data pointer.
        H5Literate(
            file_, H5_INDEX_NAME, H5_ITER_INC, nullptr,
            [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
                static_cast<std::vector<std::string>*>(data)->push_back(name);
                return 0;
            },
            &out);
        return out;
    }

    std::optional<DatasetInfo> info(const char* name) const {
        // Testing the link first turns a missing name into nullopt; a negative error result is
        // treated the same way.
        if (H5Lexists(file_, name, H5P_DEFAULT) <= 0) return std::nullopt;
        hid_t ds = H5Dopen2(file_, name, H5P_DEFAULT);
        if (ds < 0) return std::nullopt;
        hid_t space = H5Dget_space(ds);
        const int rank = H5Sget_simple_extent_ndims(space);
        // Both vectors are sized to the rank beforehand, because H5Sget_simple_extent_dims writes
        // rank entries into each.
        DatasetInfo info{std::vector<hsize_t>(rank), std::vector<hsize_t>(rank), H5T_NO_CLASS, 0};
        H5Sget_simple_extent_dims(space, info.dims.data(), info.max_dims.data());
        hid_t type = H5Dget_type(ds);
        info.type_class = H5Tget_class(type);
        info.type_size = H5Tget_size(type);
        H5Tclose(type);
        H5Sclose(space);
        H5Dclose(ds);
        return info;
    }

    struct Member {
        std::string name;
        std::size_t offset;
        H5T_class_t type_class;
        std::size_t size;
        bool operator==(const Member&) const = default;
    };
    // The members of a compound dataset's type, as stored in the file.
    std::vector<Member> members(const char* name) const {
        std::vector<Member> out;
        hid_t ds = H5Dopen2(file_, name, H5P_DEFAULT);
        hid_t type = H5Dget_type(ds);
        // Offsets, classes and sizes come from the file type, not from a native layout; the name
        // is allocated by HDF5, so it is copied into the string and then released with
        // H5free_memory.
        for (int i = 0; i < H5Tget_nmembers(type); ++i) {
            char* n = H5Tget_member_name(type, static_cast<unsigned>(i));
            hid_t t = H5Tget_member_type(type, static_cast<unsigned>(i));
            out.push_back({n, H5Tget_member_offset(type, static_cast<unsigned>(i)), H5Tget_class(t),
                           H5Tget_size(t)});
            H5Tclose(t);
            H5free_memory(n);
        }
        H5Tclose(type);
        H5Dclose(ds);
        return out;
    }

    std::vector<StampElement> timestamps() const {
        hid_t ds = H5Dopen2(file_, "timestamps", H5P_DEFAULT);
        // Memory type with this struct's size and offsets; frame_type is a one-byte null-padded
        // string so each value lands in a single char.
        hid_t mem = H5Tcreate(H5T_COMPOUND, sizeof(StampElement));
        H5Tinsert(mem, "timestamp_ns", offsetof(StampElement, timestamp_ns), H5T_NATIVE_INT64);
        hid_t text = H5Tcopy(H5T_C_S1);
        H5Tset_size(text, 1);
        H5Tset_strpad(text, H5T_STR_NULLPAD);
        H5Tinsert(mem, "frame_type", offsetof(StampElement, frame_type), text);
        hid_t space = H5Dget_space(ds);
        std::vector<StampElement> out(
            static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
        // The read is skipped for an empty dataset, since an empty vector's data() may be null.
        if (!out.empty()) H5Dread(ds, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data());
        H5Sclose(space);
        H5Tclose(text);
        H5Tclose(mem);
        H5Dclose(ds);
        return out;
    }

    std::vector<std::vector<std::uint8_t>> rectify_data() const {
        hid_t ds = H5Dopen2(file_, "rectify_data", H5P_DEFAULT);
        hid_t mem = H5Tvlen_create(H5T_NATIVE_UINT8);
        hid_t space = H5Dget_space(ds);
        // Each variable-length element arrives as an hvl_t whose buffer HDF5 allocates; the bytes
        // are copied out, then H5Dvlen_reclaim frees them using the same type and space as the
        // read.
        std::vector<hvl_t> raw(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
        std::vector<std::vector<std::uint8_t>> out;
        if (!raw.empty()) {
            H5Dread(ds, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data());
            for (const hvl_t& e : raw) {
                const auto* p = static_cast<const std::uint8_t*>(e.p);
                out.emplace_back(p, p + e.len);
            }
            H5Dvlen_reclaim(mem, space, H5P_DEFAULT, raw.data());
        }
        H5Sclose(space);
        H5Tclose(mem);
        H5Dclose(ds);
        return out;
    }

private:
    hid_t file_;
};

}  // namespace tavex::testing
