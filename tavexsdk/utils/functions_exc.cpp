// Exception reports with the whole call stack: the frames above the catch point come from the
// process's own stack. With the compiler's libbacktrace the frames carry file, line and function
// from the debug information, and code without it is named from its module's symbol table;
// otherwise they name the exported symbols the dynamic linker knows.
#include "utils/functions_exc.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <typeinfo>

#ifdef TAVEX_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

#include "utils/errors.h"
#include "utils/processWide.h"

namespace tavex {
namespace {

const char* const kMarker = "  --- exception caught here ---\n";

std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string text(plain);
    std::free(plain);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Compilation directories
//
// Debug information names a source file relative to its unit's compilation directory
// (DW_AT_comp_dir) whenever the compiler was handed a relative path, as ccache does with base_dir
// for every path under it. libbacktrace joins that directory only to names listed in directory 0,
// so a file under a relative include directory ("../tests/x.cpp") comes back relative to a build
// folder the reader of the report cannot know. The unit holding a pc is found through the
// module's .debug_aranges (or is the module's only directory), and its DW_AT_comp_dir is read off
// the unit's first entry.

// The DWARF constants read here (DWARF 5, section 7, and GNU's split-DWARF forms).
namespace dw {
enum : std::uint64_t {
    AT_comp_dir = 0x1b,
    AT_str_offsets_base = 0x72,
    FORM_addr = 0x1,
    FORM_block2 = 0x3,
    FORM_block4 = 0x4,
    FORM_data2 = 0x5,
    FORM_data4 = 0x6,
    FORM_data8 = 0x7,
    FORM_string = 0x8,
    FORM_block = 0x9,
    FORM_block1 = 0xa,
    FORM_data1 = 0xb,
    FORM_flag = 0xc,
    FORM_sdata = 0xd,
    FORM_strp = 0xe,
    FORM_udata = 0xf,
    FORM_ref_addr = 0x10,
    FORM_ref1 = 0x11,
    FORM_ref2 = 0x12,
    FORM_ref4 = 0x13,
    FORM_ref8 = 0x14,
    FORM_ref_udata = 0x15,
    FORM_indirect = 0x16,
    FORM_sec_offset = 0x17,
    FORM_exprloc = 0x18,
    FORM_flag_present = 0x19,
    FORM_strx = 0x1a,
    FORM_addrx = 0x1b,
    FORM_ref_sup4 = 0x1c,
    FORM_strp_sup = 0x1d,
    FORM_data16 = 0x1e,
    FORM_line_strp = 0x1f,
    FORM_ref_sig8 = 0x20,
    FORM_implicit_const = 0x21,
    FORM_loclistx = 0x22,
    FORM_rnglistx = 0x23,
    FORM_ref_sup8 = 0x24,
    FORM_strx1 = 0x25,
    FORM_strx2 = 0x26,
    FORM_strx3 = 0x27,
    FORM_strx4 = 0x28,
    FORM_addrx1 = 0x29,
    FORM_addrx2 = 0x2a,
    FORM_addrx3 = 0x2b,
    FORM_addrx4 = 0x2c,
    FORM_GNU_addr_index = 0x1f01,
    FORM_GNU_str_index = 0x1f02,
    FORM_GNU_ref_alt = 0x1f20,
    FORM_GNU_strp_alt = 0x1f21,
    UT_type = 0x2,
    UT_skeleton = 0x4,
    UT_split_compile = 0x5,
    UT_split_type = 0x6,
};
}  // namespace dw

// Bounds-checked little-endian reads over one section; a read past the end clears ok().
class DwarfCursor {
public:
    explicit DwarfCursor(std::string_view data, std::uint64_t at = 0) : data_(data) { seek(at); }
    bool ok() const { return ok_; }
    std::uint64_t at() const { return at_; }
    void seek(std::uint64_t at) {
        if (at > data_.size())
            ok_ = false;
        else
            at_ = at;
    }
    void skip(std::uint64_t n) {
        if (!ok_ || n > data_.size() - at_)
            ok_ = false;
        else
            at_ += n;
    }
    std::uint64_t fixed(unsigned bytes) {
        if (!ok_ || bytes > data_.size() - at_) {
            ok_ = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (unsigned i = 0; i < bytes; ++i)
            value |= std::uint64_t(static_cast<std::uint8_t>(data_[at_ + i])) << (8 * i);
        at_ += bytes;
        return value;
    }
    // An unsigned LEB128; a signed one is skipped the same way.
    std::uint64_t leb() {
        std::uint64_t value = 0;
        for (unsigned shift = 0; ok_; shift += 7) {
            const std::uint64_t byte = fixed(1);
            if (shift < 64) value |= (byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return 0;
    }
    void skip_string() {
        const auto end = ok_ ? data_.find('\0', at_) : std::string_view::npos;
        if (end == std::string_view::npos)
            ok_ = false;
        else
            at_ = end + 1;
    }

private:
    std::string_view data_;
    std::uint64_t at_ = 0;
    bool ok_ = true;
};

// The NUL-terminated string at `offset` of a string section.
std::optional<std::string> section_string(std::string_view section, std::uint64_t offset) {
    if (offset >= section.size()) return std::nullopt;
    const auto end = section.find('\0', offset);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(section.substr(offset, end - offset));
}

// One loaded module's file, mapped for the life of the process, and its debug sections.
struct DebugModule {
    std::string_view info, abbrev, aranges, str, line_str, str_offsets;
};

std::shared_ptr<const DebugModule> map_module(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return nullptr;
    const std::string_view file(static_cast<const char*>(map),
                                static_cast<std::size_t>(st.st_size));
    auto module = std::make_shared<DebugModule>();
    Elf64_Ehdr eh{};
    if (file.size() < sizeof eh) return module;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff > file.size() || eh.e_shnum > (file.size() - eh.e_shoff) / sizeof(Elf64_Shdr) ||
        eh.e_shstrndx >= eh.e_shnum) {
        return module;
    }
    const auto header = [&](std::size_t i) {
        Elf64_Shdr sh{};
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    // A section's bytes; none when absent from the file or compressed.
    const auto bytes = [&](const Elf64_Shdr& sh) -> std::string_view {
        if (sh.sh_type == SHT_NOBITS || (sh.sh_flags & SHF_COMPRESSED) != 0 ||
            sh.sh_offset > file.size() || sh.sh_size > file.size() - sh.sh_offset) {
            return {};
        }
        return file.substr(sh.sh_offset, sh.sh_size);
    };
    const std::string_view names = bytes(header(eh.e_shstrndx));
    const std::pair<const char*, std::string_view DebugModule::*> wanted[] = {
        {".debug_info", &DebugModule::info},
        {".debug_abbrev", &DebugModule::abbrev},
        {".debug_aranges", &DebugModule::aranges},
        {".debug_str", &DebugModule::str},
        {".debug_line_str", &DebugModule::line_str},
        {".debug_str_offsets", &DebugModule::str_offsets},
    };
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = header(i);
        const auto name = section_string(names, sh.sh_name);
        for (const auto& [wanted_name, member] : wanted) {
            if (name && *name == wanted_name) (*module).*member = bytes(sh);
        }
    }
    return module;
}

// The module file holding `pc` and the pc's address within it (as the debug information counts).
struct ModuleAddress {
    std::string path;
    std::uint64_t address = 0;
};

std::optional<ModuleAddress> module_of(std::uintptr_t pc) {
    struct Search {
        std::uintptr_t pc;
        std::optional<ModuleAddress> found;
    } search{pc, std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type != PT_LOAD || s->pc < start || s->pc - start >= ph.p_memsz) continue;
                const char* name = info->dlpi_name;
                // The program itself is listed without a name.
                s->found =
                    ModuleAddress{name != nullptr && name[0] != '\0' ? name : "/proc/self/exe",
                                  s->pc - info->dlpi_addr};
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

// The header of the unit at `offset` of .debug_info, up to its first entry.
struct UnitHeader {
    unsigned offset_size = 4;
    unsigned address_size = 8;
    unsigned version = 0;
    std::uint64_t abbrev = 0;
    std::uint64_t first_entry = 0;
    std::uint64_t end = 0;
};

std::optional<UnitHeader> unit_header(std::string_view info, std::uint64_t offset) {
    DwarfCursor c(info, offset);
    UnitHeader u;
    std::uint64_t length = c.fixed(4);
    if (length == 0xffffffff) {
        u.offset_size = 8;
        length = c.fixed(8);
    } else if (length >= 0xfffffff0) {
        return std::nullopt;
    }
    if (!c.ok() || length > info.size() - c.at()) return std::nullopt;
    u.end = c.at() + length;
    u.version = static_cast<unsigned>(c.fixed(2));
    if (u.version >= 5) {
        const auto type = c.fixed(1);
        u.address_size = static_cast<unsigned>(c.fixed(1));
        u.abbrev = c.fixed(u.offset_size);
        if (type == dw::UT_skeleton || type == dw::UT_split_compile) c.skip(8);
        if (type == dw::UT_type || type == dw::UT_split_type) c.skip(8 + u.offset_size);
    } else if (u.version >= 2) {
        u.abbrev = c.fixed(u.offset_size);
        u.address_size = static_cast<unsigned>(c.fixed(1));
    } else {
        return std::nullopt;
    }
    u.first_entry = c.at();
    if (!c.ok() || u.version > 5) return std::nullopt;
    return u;
}

// Reads the value of one attribute of `form` and steps past it: the number it holds (an offset,
// an index, a constant), or for dw::FORM_string the offset of its text in .debug_info. Nothing
// for a form this reader does not know, which ends the walk of the entry.
std::optional<std::uint64_t> form_value(DwarfCursor& c, std::uint64_t form, const UnitHeader& u) {
    switch (form) {
        case dw::FORM_flag_present:
        case dw::FORM_implicit_const:
            return 0;
        case dw::FORM_data1:
        case dw::FORM_ref1:
        case dw::FORM_flag:
        case dw::FORM_strx1:
        case dw::FORM_addrx1:
            return c.fixed(1);
        case dw::FORM_data2:
        case dw::FORM_ref2:
        case dw::FORM_strx2:
        case dw::FORM_addrx2:
            return c.fixed(2);
        case dw::FORM_strx3:
        case dw::FORM_addrx3:
            return c.fixed(3);
        case dw::FORM_data4:
        case dw::FORM_ref4:
        case dw::FORM_ref_sup4:
        case dw::FORM_strx4:
        case dw::FORM_addrx4:
            return c.fixed(4);
        case dw::FORM_data8:
        case dw::FORM_ref8:
        case dw::FORM_ref_sig8:
        case dw::FORM_ref_sup8:
            return c.fixed(8);
        case dw::FORM_data16:
            c.skip(16);
            return 0;
        case dw::FORM_addr:
            return c.fixed(u.address_size);
        case dw::FORM_ref_addr:
            return c.fixed(u.version <= 2 ? u.address_size : u.offset_size);
        case dw::FORM_strp:
        case dw::FORM_line_strp:
        case dw::FORM_sec_offset:
        case dw::FORM_strp_sup:
        case dw::FORM_GNU_ref_alt:
        case dw::FORM_GNU_strp_alt:
            return c.fixed(u.offset_size);
        case dw::FORM_sdata:
        case dw::FORM_udata:
        case dw::FORM_ref_udata:
        case dw::FORM_strx:
        case dw::FORM_addrx:
        case dw::FORM_loclistx:
        case dw::FORM_rnglistx:
        case dw::FORM_GNU_addr_index:
        case dw::FORM_GNU_str_index:
            return c.leb();
        case dw::FORM_string: {
            const std::uint64_t at = c.at();
            c.skip_string();
            return at;
        }
        case dw::FORM_block1:
            c.skip(c.fixed(1));
            return 0;
        case dw::FORM_block2:
            c.skip(c.fixed(2));
            return 0;
        case dw::FORM_block4:
            c.skip(c.fixed(4));
            return 0;
        case dw::FORM_block:
        case dw::FORM_exprloc:
            c.skip(c.leb());
            return 0;
        default:
            return std::nullopt;
    }
}

// DW_AT_comp_dir of the unit at `offset` of .debug_info.
std::optional<std::string> unit_comp_dir(const DebugModule& m, std::uint64_t offset) {
    const auto u = unit_header(m.info, offset);
    if (!u) return std::nullopt;
    DwarfCursor entry(m.info, u->first_entry);
    const std::uint64_t code = entry.leb();
    // The entry's abbreviation: code, tag, children flag, then (attribute, form) pairs.
    DwarfCursor decl(m.abbrev, u->abbrev);
    for (;;) {
        const std::uint64_t c = decl.leb();
        if (!decl.ok() || c == 0 || !entry.ok()) return std::nullopt;
        decl.leb();
        decl.skip(1);
        if (c == code) break;
        for (std::uint64_t name = 1, form = 1; decl.ok() && (name != 0 || form != 0);) {
            name = decl.leb();
            form = decl.leb();
            if (form == dw::FORM_implicit_const) decl.leb();
        }
    }
    std::optional<std::uint64_t> dir_form, dir_value;
    std::uint64_t str_offsets_base = u->version >= 5 ? 2 * u->offset_size : 0;
    for (;;) {
        const std::uint64_t name = decl.leb();
        std::uint64_t form = decl.leb();
        if (!decl.ok() || (name == 0 && form == 0)) break;
        if (form == dw::FORM_implicit_const) decl.leb();
        if (form == dw::FORM_indirect) form = entry.leb();
        const auto value = form_value(entry, form, *u);
        if (!value || !entry.ok()) break;
        if (name == dw::AT_comp_dir) {
            dir_form = form;
            dir_value = value;
        } else if (name == dw::AT_str_offsets_base) {
            str_offsets_base = *value;
        }
    }
    if (!dir_form) return std::nullopt;
    switch (*dir_form) {
        case dw::FORM_string:
            return section_string(m.info, *dir_value);
        case dw::FORM_strp:
            return section_string(m.str, *dir_value);
        case dw::FORM_line_strp:
            return section_string(m.line_str, *dir_value);
        case dw::FORM_strx:
        case dw::FORM_strx1:
        case dw::FORM_strx2:
        case dw::FORM_strx3:
        case dw::FORM_strx4:
        case dw::FORM_GNU_str_index: {
            if (str_offsets_base > m.str_offsets.size() || *dir_value > m.str_offsets.size())
                return std::nullopt;
            DwarfCursor index(m.str_offsets, str_offsets_base + *dir_value * u->offset_size);
            const std::uint64_t at = index.fixed(u->offset_size);
            return index.ok() ? section_string(m.str, at) : std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// The .debug_info offset of the unit whose code holds `address`, from .debug_aranges.
std::optional<std::uint64_t> unit_at(std::string_view aranges, std::uint64_t address) {
    DwarfCursor c(aranges);
    while (c.ok() && c.at() < aranges.size()) {
        const std::uint64_t start = c.at();
        unsigned offset_size = 4;
        std::uint64_t length = c.fixed(4);
        if (length == 0xffffffff) {
            offset_size = 8;
            length = c.fixed(8);
        }
        if (!c.ok() || length > aranges.size() - c.at()) return std::nullopt;
        const std::uint64_t end = c.at() + length;
        c.skip(2);  // version
        const std::uint64_t unit = c.fixed(offset_size);
        const unsigned address_size = static_cast<unsigned>(c.fixed(1));
        const unsigned segment_size = static_cast<unsigned>(c.fixed(1));
        if (!c.ok() || address_size == 0 || address_size > 8 || segment_size != 0)
            return std::nullopt;
        // The pairs start at a multiple of their own size from the set's start.
        const std::uint64_t pair = 2 * address_size;
        c.seek(start + (c.at() - start + pair - 1) / pair * pair);
        while (c.ok() && end - std::min(end, c.at()) >= pair) {
            const std::uint64_t begin = c.fixed(address_size);
            const std::uint64_t size = c.fixed(address_size);
            if (begin == 0 && size == 0) break;
            if (address >= begin && address - begin < size) return unit;
        }
        c.seek(end);
    }
    return std::nullopt;
}

// The modules mapped so far, by path. Its lock is held across fork(): a child forked while
// another thread maps a module reports exceptions too.
struct DebugModules {
    ForkHeldMutex mutex;
    std::map<std::string, std::shared_ptr<const DebugModule>> by_path;

    void lockForFork() { mutex.lockForFork(); }
    void unlockAfterFork() { mutex.unlockAfterFork(); }
};
const ProcessWide<DebugModules> debug_modules_made_at_load;

// The compilation directory of the code at `pc`: that of its unit, or the one directory every
// unit of the module shares when the module lists no address ranges for it.
std::optional<std::string> compilation_dir(std::uintptr_t pc) {
    const auto where = module_of(pc);
    if (!where) return std::nullopt;
    DebugModules& modules = ProcessWide<DebugModules>::get();
    std::shared_ptr<const DebugModule> module;
    {
        // A module once mapped stays: nothing is let go under the lock.
        std::lock_guard lock(modules.mutex);
        auto& slot = modules.by_path[where->path];
        if (!slot) slot = map_module(where->path);
        module = slot;
    }
    if (!module || module->info.empty()) return std::nullopt;
    if (const auto unit = unit_at(module->aranges, where->address))
        return unit_comp_dir(*module, *unit);
    std::optional<std::string> shared;
    for (std::uint64_t offset = 0; offset < module->info.size();) {
        const auto u = unit_header(module->info, offset);
        if (!u) return std::nullopt;
        const auto dir = unit_comp_dir(*module, offset);
        if (!dir || (shared && *shared != *dir)) return std::nullopt;
        shared = dir;
        offset = u->end;
    }
    return shared;
}

// The path of a source file the debug information names at `pc`, as the system reaches it: a
// relative name is joined to its unit's compilation directory (and, when the file is there,
// resolved). A relative name stays as it is where no compilation directory is known.
std::string source_path(std::uintptr_t pc, const std::string& file) {
    if (file.empty() || file.front() == '/') return file;
    const auto dir = compilation_dir(pc);
    if (!dir || dir->empty() || dir->front() != '/') return file;
    const std::filesystem::path joined = std::filesystem::path(*dir) / file;
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(joined, error);
    return (error ? joined : real).string();
}

// '  File "<file>", line <n>, in <function>\n' and, when the source file is at hand, its line
// further indented; without debug information the object file and its exported symbol.
std::string frame_chunk(uintptr_t pc, const char* file, int line, const char* function) {
    std::string name;
    if (function != nullptr) {
        name = demangle(function);
    }
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(pc), &info) != 0;
    if (name.empty() && found && info.dli_sname != nullptr) name = demangle(info.dli_sname);
    if (name.empty()) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "0x%zx", static_cast<std::size_t>(pc));
        name = std::string("?? at ") + offset;
    }
    if (file == nullptr || line <= 0) {
        std::string object = found && info.dli_fname != nullptr ? info.dli_fname : "??";
        return "  File \"" + object + "\", in " + name + "\n";
    }
    const std::string path = source_path(pc, file);
    std::string chunk =
        "  File \"" + path + "\", line " + std::to_string(line) + ", in " + name + "\n";
    // A name still relative would be read against the working directory: some other file.
    if (path.empty() || path.front() != '/') return chunk;
    std::ifstream source(path);
    std::string text;
    for (int i = 0; i < line && std::getline(source, text); ++i) {
    }
    if (source) {
        auto begin = text.find_first_not_of(" \t\r");
        auto end = text.find_last_not_of(" \t\r");
        if (begin != std::string::npos)
            chunk += "    " + text.substr(begin, end - begin + 1) + "\n";
    }
    return chunk;
}

struct Frame {
    uintptr_t pc;
    std::string file;
    int line;
    std::string function;
};

#ifdef TAVEX_HAVE_LIBBACKTRACE
// Made as the library loads and kept for the life of the process, as the library expects.
struct Backtraces {
    backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
};
const ProcessWide<Backtraces> backtraces_made_at_load;

int collect_frame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
    static_cast<std::vector<Frame>*>(data)->push_back(
        {pc, file ? file : "", line, function ? function : ""});
    return 0;
}

void ignore_error(void*, const char*, int) {}

void keep_symbol_name(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
    if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}
#endif

// Neither inlined nor cloned, so that the frames these functions skip are their own; clang has no
// noipa, and noinline is what it keeps to.
#if defined(__clang__)
#define TAVEX_NOIPA [[gnu::noinline]]
#else
#define TAVEX_NOIPA [[gnu::noipa]]
#endif

// The stack of the caller of this function, outermost first, one entry per function (inlined calls
// included). The first frame found is this function's own; it is dropped here, so callers count
// only their own frames.
TAVEX_NOIPA std::vector<std::string> caller_stack() {
    std::vector<Frame> frames;
#ifdef TAVEX_HAVE_LIBBACKTRACE
    if (backtrace_state* state = ProcessWide<Backtraces>::get().state) {
        backtrace_full(state, 0, collect_frame, ignore_error, &frames);
        // Code the debug information does not cover (built without -g, while another module has
        // it) comes back unnamed: its module's symbol table names it, local symbols and the
        // parts the compiler splits off ("[clone .cold]", where a catch often lies) included,
        // which the dynamic linker's table behind dladdr leaves out.
        for (Frame& f : frames) {
            if (f.function.empty() && f.pc != static_cast<uintptr_t>(-1))
                backtrace_syminfo(state, f.pc, keep_symbol_name, ignore_error, &f.function);
        }
    }
#endif
    if (frames.empty()) {
        void* addresses[256];
        int count = backtrace(addresses, 256);
        for (int i = 0; i < count; ++i) {
            // A return address points just past its call; step back into the call.
            frames.push_back({reinterpret_cast<uintptr_t>(addresses[i]) - 1, "", 0, ""});
        }
    }
    // libbacktrace ends with a frame of pc -1 past the outermost one.
    while (!frames.empty() && frames.back().pc == static_cast<uintptr_t>(-1)) frames.pop_back();
    std::vector<std::string> entries;
    for (std::size_t i = frames.size(); i-- > 1;) {
        const Frame& f = frames[i];
        entries.push_back(frame_chunk(f.pc, f.file.empty() ? nullptr : f.file.c_str(), f.line,
                                      f.function.empty() ? nullptr : f.function.c_str()));
    }
    return entries;
}

// "Type: message\n", the last chunk of a report.
std::string exception_chunk(const std::exception_ptr& exc) { return exception_summary(exc) + "\n"; }

}  // namespace

std::string exception_summary(std::exception_ptr exc) {
    if (!exc) return "NoneType: None";
    try {
        std::rethrow_exception(exc);
    } catch (const PyException& e) {
        const auto* std_error = dynamic_cast<const std::exception*>(&e);
        std::string message = std_error != nullptr ? std_error->what() : "";
        return std::string(e.py_type()) + (message.empty() ? "" : ": " + message);
    } catch (const std::exception& e) {
        std::string message = e.what();
        return demangle(typeid(e).name()) + (message.empty() ? "" : ": " + message);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? demangle(type->name()) : std::string("unknown exception");
    }
}

TAVEX_NOIPA std::vector<std::string> formatException(std::exception_ptr exc, int skip) {
    std::vector<std::string> report;
    if (exc) {
        report = {"Traceback (most recent call last):\n", exception_chunk(exc)};
    } else {
        report = {"NoneType: None\n"};
    }
    std::vector<std::string> stack = caller_stack();
    // Leave out this function's own entry and those of `skip` callers.
    std::size_t drop = static_cast<std::size_t>(std::max(skip, 0)) + 1;
    stack.resize(drop >= stack.size() ? 0 : stack.size() - drop);

    std::vector<std::string> chunks{report.front()};
    chunks.insert(chunks.end(), stack.begin(), stack.end());
    chunks.push_back(kMarker);
    chunks.insert(chunks.end(), report.begin() + 1, report.end());
    return chunks;
}

TAVEX_NOIPA std::string getExc(int indent, const std::string& prefix, int skip) {
    std::vector<std::string> chunks = formatException(std::current_exception(), skip);
    const std::string lead =
        std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + prefix;
    std::string text;
    bool first = true;
    for (const std::string& chunk : chunks) {
        std::size_t begin = chunk.find_first_not_of('\n');
        if (begin == std::string::npos) begin = chunk.size();
        std::size_t end = chunk.find_last_not_of('\n');
        end = end == std::string::npos ? begin : end + 1;
        std::string_view body(chunk.data() + begin, end > begin ? end - begin : 0);
        for (;;) {
            std::size_t newline = body.find('\n');
            if (!first) text += '\n';
            first = false;
            text += lead;
            text += body.substr(0, newline);
            if (newline == std::string_view::npos) break;
            body.remove_prefix(newline + 1);
        }
    }
    return text;
}

TAVEX_NOIPA void printExc(const std::string& msg, int indent, const std::string& prefix) {
    std::string exc = getExc(indent, prefix, 2);
    const std::string lead =
        std::string(static_cast<std::size_t>(std::max(indent, 0)), ' ') + prefix;
    const std::string rule(30, '=');
    std::cout << lead << rule << ">>" << std::endl;
    warn("RuntimeWarning", msg + "\n" + exc);
    std::cout << lead << rule << "<<" << std::endl;
}

}  // namespace tavex
