// A linked GLSL program (vertex, fragment and optionally geometry stage) with uniforms set by name
// and GLSL type name: at once while the program is in use, otherwise stored and applied, in the
// order first set, at its next use.
//
//   rova::Shader shader(vertex_src, fragment_src);      // GL context current
//   shader.set_uniform("color", rova::Vector3(1, 0, 0), "vec3");   // stored
//   {
//       auto in_use = shader.scope();                    // glUseProgram + stored uniforms
//       shader.set_uniform("model", model.glData(), "mat4");       // applied at once
//       ... draw ...
//   }                                                    // program 0
//
// Supported type names: "bool", "int", "sampler2D", "sampler1D", "float", "vec2", "vec3", "vec4",
// "mat3", "mat4" (matrices column-major, never transposed). Any other name is ignored silently.
// A value with fewer numbers than its type needs is a ValueError when set, stored or not.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavex {
class NdArray;
}

namespace rova {

class Matrix4x4;
class Vector3;

// The numbers of a uniform value, flattened in the order given; converted to int32 or float32 by
// the type name when applied.
class UniformValue {
public:
    UniformValue(bool value) : values_{value ? 1.0 : 0.0} {}
    UniformValue(int value) : values_{static_cast<double>(value)} {}
    UniformValue(unsigned value) : values_{static_cast<double>(value)} {}
    UniformValue(int64_t value) : values_{static_cast<double>(value)} {}
    UniformValue(uint64_t value) : values_{static_cast<double>(value)} {}
    UniformValue(float value) : values_{value} {}
    UniformValue(double value) : values_{value} {}
    UniformValue(std::initializer_list<double> values) : values_(values) {}
    UniformValue(std::span<const float> values) : values_(values.begin(), values.end()) {}
    UniformValue(std::span<const double> values) : values_(values.begin(), values.end()) {}
    UniformValue(std::span<const int> values) : values_(values.begin(), values.end()) {}
    template <std::size_t N>
    UniformValue(const std::array<float, N>& values) : values_(values.begin(), values.end()) {}
    template <std::size_t N>
    UniformValue(const std::array<double, N>& values) : values_(values.begin(), values.end()) {}
    UniformValue(const std::vector<float>& values) : values_(values.begin(), values.end()) {}
    UniformValue(const std::vector<double>& values) : values_(values.begin(), values.end()) {}
    // x, y, z
    UniformValue(const Vector3& vector);
    // glData(): column-major
    UniformValue(const Matrix4x4& matrix);
    // Any numeric array, flattened row-major.
    UniformValue(const tavex::NdArray& array);

    const std::vector<double>& values() const { return values_; }

private:
    std::vector<double> values_;
};

// A uniform waiting for the program's next use.
struct UniformEntry {
    UniformValue value;
    std::string type;
    int cnt = 1;  // elements of the type set from the value (an array uniform may take several)
};

// Uniform entries by name, in the order each name was first stored; storing a name again replaces
// its entry in place.
class UniformData {
public:
    void set(const std::string& name, UniformEntry entry);
    const std::vector<std::pair<std::string, UniformEntry>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    std::vector<std::pair<std::string, UniformEntry>> entries_;
};

class Shader {
public:
    // Compiles the stages in the order vertex, fragment, geometry and links them; a compile or
    // link failure is a RuntimeError carrying GL's info log, and no program is left behind. A
    // geometry source that is present, even empty, makes a three-stage program. A source that is
    // one line naming an existing file is that file's text; anything else is GLSL. Initial
    // entries are applied at the first use.
    Shader(const std::string& vertex_str, const std::string& fragment_str,
           const std::optional<std::string>& geometry_str = std::nullopt,
           UniformData uniform_data = {});
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;

    // The GL program name; kept after delete_().
    uint32_t ID() const { return id_; }
    const UniformData& uniform_data() const { return uniform_data_; }
    bool in_use() const { return in_use_; }

    // Applies at once while in use (errors reach the caller), otherwise stores. A value with fewer
    // numbers than the type needs is a ValueError either way, and nothing is stored.
    void set_uniform(const std::string& name, const UniformValue& data, const std::string& type);
    // Binds the program, marks it in use and applies the stored uniforms in order, then empties
    // the store. Should applying fail, program 0 is bound, "Error: <message>" is printed and the
    // entries stay for the next use.
    void use();
    // Clears the mark and binds program 0 (whatever was bound before use()).
    void unuse();

    // use() now, unuse() when the scope ends, also by an error (which goes on). Scopes of one
    // shader do not nest: the inner end unbinds for the outer one too.
    class [[nodiscard]] Scope {
    public:
        explicit Scope(Shader& shader) : shader_(shader) { shader_.use(); }
        ~Scope() { shader_.unuse(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Shader& shader_;
    };
    Scope scope() { return Scope(*this); }
    // Runs `body` inside use()/unuse(); an error leaving it prints "An exception occurred: Type:
    // message", unbinds and goes on to the caller.
    void with(const std::function<void(Shader&)>& body);

    // glDeleteProgram of ID() (each call; the program is not usable afterwards). Destruction frees
    // nothing: the program lives as long as its context unless deleted. (delete is a keyword.)
    void delete_();

    // The source of one stage: the text itself, or the file it names.
    static std::string _load(const std::string& shader_source);

private:
    void applyUniform(const std::string& name, const UniformEntry& entry);

    uint32_t id_ = 0;
    UniformData uniform_data_;
    bool in_use_ = false;
};

// enter(), body(), leave(); when an error leaves body, prints "An exception occurred: Type:
// message" on standard output, calls leave() and lets the error go on. The `with` form of the
// scoped uses that report an error passing through them.
void runInScope(const std::function<void()>& enter, const std::function<void()>& leave,
                const std::function<void()>& body);

}  // namespace rova
