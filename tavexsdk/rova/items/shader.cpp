/*
 * Compiles and links GLSL programs from source text or file paths, and uploads uniform values to
 * them. Uniforms set while the program is not in use are queued in UniformData, one entry per name
 * with the last write winning. use() applies the queue and clears it; while the program is in use,
 * set_uniform uploads at once. The type name of each uniform picks its GL upload call through
 * kUniformTypes, and checkCount ensures there are enough numbers before any call reads them.
 * with() and runInScope wrap a body in use/unuse, so the program is unbound even when the body
 * throws. Every GL call needs the caller's context to be current.
 */
#include <epoxy/gl.h>

#include "rova/items/shader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>

#include "rova/transform3d.h"
#include "utils/errors.h"
#include "utils/functions.h"
#include "utils/value/ndarray.h"

namespace rova {

namespace {

enum class Kind { Int, Sampler, Float, Matrix };

struct UniformType {
    const char* name;
    Kind kind;
    // Matrices count all their cells: 9 for mat3, 16 for mat4.
    int components;  // numbers per element of the type
};

// Compared by exact, case-sensitive name; anything else is ignored.
constexpr UniformType kUniformTypes[] = {
    {"bool", Kind::Int, 1},          {"int", Kind::Int, 1},     {"sampler2D", Kind::Sampler, 1},
    {"sampler1D", Kind::Sampler, 1}, {"float", Kind::Float, 1}, {"vec2", Kind::Float, 2},
    {"vec3", Kind::Float, 3},        {"vec4", Kind::Float, 4},  {"mat3", Kind::Matrix, 9},
    {"mat4", Kind::Matrix, 16},
};

// A null result means an unknown type name. checkCount and applyUniform both skip such entries
// silently.
const UniformType* findType(const std::string& name) {
    for (const UniformType& t : kUniformTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// numpy's astype(int32) with the out-of-range cases saturated instead of undefined.
GLint toInt32(double v) {
    // NaN gives 0 and 3e9 saturates to 2147483647. In-range values truncate toward zero, so 2.7
    // gives 2 and -2.7 gives -2.
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<GLint>::max()))
        return std::numeric_limits<GLint>::max();
    if (v <= static_cast<double>(std::numeric_limits<GLint>::min()))
        return std::numeric_limits<GLint>::min();
    return static_cast<GLint>(v);
}

// The count check that keeps a GL call from reading past the value.
void checkCount(const std::string& name, const UniformEntry& entry) {
    const UniformType* type = findType(entry.type);
    if (type == nullptr) return;
    if (entry.cnt < 1)
        throw tavex::ValueError(fmt::format("uniform '{}': count {} is below 1", name, entry.cnt));
    // A sampler needs one value whatever its count. A vec3 with cnt 2 needs 6, so 5 values throw
    // "needs 6 values, got 5". Extra values are allowed.
    const std::size_t need =
        type->kind == Kind::Sampler
            ? 1
            : static_cast<std::size_t>(type->components) * static_cast<std::size_t>(entry.cnt);
    const std::size_t have = entry.value.values().size();
    if (have < need)
        throw tavex::ValueError(fmt::format("uniform '{}' of type {} needs {} value{}, got {}",
                                            name, entry.type, need, need == 1 ? "" : "s", have));
}

// The info log of a shader or program object, through its own two query functions.
std::string infoLog(GLuint object, void (*get)(GLuint, GLenum, GLint*),
                    void (*read)(GLuint, GLsizei, GLsizei*, GLchar*)) {
    GLint length = 0;
    get(object, GL_INFO_LOG_LENGTH, &length);
    // The buffer has at least one byte, so data() stays valid when the reported length is 0.
    // strlen then trims the trailing NULs the read left behind.
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    read(object, length, nullptr, log.data());
    log.resize(std::strlen(log.c_str()));
    return log;
}

GLuint compileStage(GLenum type, const std::string& source, const char* stage) {
    GLuint shader = glCreateShader(type);
    const char* text = source.c_str();
    // The explicit length makes GL read exactly source.size() characters.
    const GLint length = static_cast<GLint>(source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        const std::string log = infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
        // A failed stage is deleted here, so `compiled` only ever holds stages that compiled.
        glDeleteShader(shader);
        throw tavex::RuntimeError(fmt::format("{} shader compilation failed: {}", stage, log));
    }
    return shader;
}

}  // namespace

UniformValue::UniformValue(const Vector3& vector) : values_{vector.x(), vector.y(), vector.z()} {}

UniformValue::UniformValue(const Matrix4x4& matrix) {
    const std::array<float, 16> data = matrix.glData();
    values_.assign(data.begin(), data.end());
}

UniformValue::UniformValue(const tavex::NdArray& array) {
    const tavex::NdArray d = array.astype(tavex::DType::F64);
    values_.assign(d.ptr<double>(), d.ptr<double>() + d.size());
}

void UniformData::set(const std::string& name, UniformEntry entry) {
    for (auto& [key, value] : entries_)
        if (key == name) {
            value = std::move(entry);
            return;
        }
    entries_.emplace_back(name, std::move(entry));
}

Shader::Shader(const std::string& vertex_str, const std::string& fragment_str,
               const std::optional<std::string>& geometry_str, UniformData uniform_data)
    : uniform_data_(std::move(uniform_data)) {
    // Counts are checked before any GL object exists, so a short value throws without leaking
    // shaders.
    for (const auto& [name, entry] : uniform_data_.entries()) checkCount(name, entry);

    struct Stage {
        GLenum type;
        const std::string* source;
        const char* name;
    };
    std::vector<Stage> stages = {{GL_VERTEX_SHADER, &vertex_str, "vertex"},
                                 {GL_FRAGMENT_SHADER, &fragment_str, "fragment"}};
    // Stages compile in the order vertex, fragment, then the optional geometry stage.
    if (geometry_str) stages.push_back({GL_GEOMETRY_SHADER, &*geometry_str, "geometry"});

    std::vector<GLuint> compiled;
    auto drop = [&] {
        for (GLuint s : compiled) glDeleteShader(s);
    };
    try {
        for (const Stage& stage : stages)
            compiled.push_back(compileStage(stage.type, _load(*stage.source), stage.name));
    } catch (...) {
        // If a later stage fails, the stages compiled before it are deleted before the rethrow.
        drop();
        throw;
    }
    GLuint program = glCreateProgram();
    for (GLuint s : compiled) glAttachShader(program, s);
    glLinkProgram(program);
    // The stage objects are detached and deleted right after linking; the program keeps its linked
    // code. On a link failure the program is deleted too.
    for (GLuint s : compiled) glDetachShader(program, s);
    drop();
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        const std::string log = infoLog(program, glGetProgramiv, glGetProgramInfoLog);
        glDeleteProgram(program);
        throw tavex::RuntimeError(fmt::format("shader program linking failed: {}", log));
    }
    // id_ is set only once linking has succeeded.
    id_ = program;
}

std::string Shader::_load(const std::string& shader_source) {
    // A text with a line break is always GLSL. The path test must not throw on a long text
    // (a file name that long is an error, not an answer), so it asks without exceptions.
    if (shader_source.empty() || shader_source.find_first_of("\r\n") != std::string::npos)
        return shader_source;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(shader_source, ec);
    // A single line that is not an existing path, such as an inline one-line shader, is returned
    // as GLSL text. Status errors count as "not a path".
    if (ec || !std::filesystem::exists(status)) return shader_source;
    if (std::filesystem::is_directory(status))
        throw tavex::OSError(fmt::format("[Errno 21] Is a directory: '{}'", shader_source));
    std::ifstream in(shader_source, std::ios::binary);
    if (!in)
        throw tavex::OSError(fmt::format("cannot read shader source file '{}'", shader_source));
    // The whole file is read in binary mode, so its line endings reach GL unchanged.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Shader::applyUniform(const std::string& name, const UniformEntry& entry) {
    const UniformType* type = findType(entry.type);
    if (type == nullptr) return;
    checkCount(name, entry);
    // Names the program lacks get location -1, and GL ignores uploads to -1.
    const GLint location = glGetUniformLocation(id_, name.c_str());
    const std::vector<double>& v = entry.value.values();
    const GLsizei cnt = entry.cnt;
    if (type->kind == Kind::Sampler) {
        // A sampler uploads only its first value, as the texture unit.
        glUniform1i(location, toInt32(v[0]));
    } else if (type->kind == Kind::Int) {
        // bool and int both go through glUniform1iv after saturating conversion.
        std::vector<GLint> ints(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) ints[i] = toInt32(v[i]);
        glUniform1iv(location, cnt, ints.data());
    } else {
        // The doubles are narrowed to float. Matrices are passed with transpose GL_FALSE, so GL
        // reads the values in column-major order.
        const std::vector<GLfloat> floats(v.begin(), v.end());
        switch (type->components) {
            case 1:
                glUniform1fv(location, cnt, floats.data());
                break;
            case 2:
                glUniform2fv(location, cnt, floats.data());
                break;
            case 3:
                glUniform3fv(location, cnt, floats.data());
                break;
            case 4:
                glUniform4fv(location, cnt, floats.data());
                break;
            case 9:
                glUniformMatrix3fv(location, cnt, GL_FALSE, floats.data());
                break;
            default:
                glUniformMatrix4fv(location, cnt, GL_FALSE, floats.data());
                break;
        }
    }
}

void Shader::set_uniform(const std::string& name, const UniformValue& data,
                         const std::string& type) {
    // set_uniform always uses a count of 1. The check runs before queueing, so a short value
    // throws at set time rather than at the next use().
    UniformEntry entry{data, type, 1};
    checkCount(name, entry);
    if (in_use_) {
        applyUniform(name, entry);
    } else {
        // Queued entries replace an earlier entry of the same name.
        uniform_data_.set(name, std::move(entry));
    }
}

void Shader::use() {
    glUseProgram(id_);
    in_use_ = true;
    try {
        for (const auto& [name, entry] : uniform_data_.entries()) applyUniform(name, entry);
        // The queue is cleared only when every entry applied.
        uniform_data_.clear();
    } catch (const std::exception& e) {
        // On failure the error is printed and not rethrown. Program 0 is bound, in_use_ stays
        // true, and the queued entries stay for the next use().
        glUseProgram(0);
        std::cout << "Error: " << e.what() << std::endl;
    }
}

void Shader::unuse() {
    in_use_ = false;
    glUseProgram(0);
}

void Shader::with(const std::function<void(Shader&)>& body) {
    // runInScope guarantees that unuse runs whether the body returns or throws.
    runInScope([this] { use(); }, [this] { unuse(); }, [&] { body(*this); });
}

void Shader::delete_() { glDeleteProgram(id_); }

void runInScope(const std::function<void()>& enter, const std::function<void()>& leave,
                const std::function<void()>& body) {
    // enter runs outside the try, so leave is not called when enter itself throws.
    enter();
    try {
        body();
    } catch (...) {
        // The last chunk of the kit's exception report is "Type: message\n".
        const std::vector<std::string> report = tavex::formatException(std::current_exception());
        std::cout << "An exception occurred: "
                  << (report.empty() ? std::string("\n") : report.back()) << std::flush;
        leave();
        throw;
    }
    leave();
}

}  // namespace rova
