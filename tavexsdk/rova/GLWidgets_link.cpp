// Compiled into every program (and library) that links tavex_viewers: an interface source of the
// target. A program that reaches the viewers only through the visualiser's 3-D tabs (a tuning
// program, for one) names none of the library's functions, and a linker that drops unused
// libraries (--as-needed, the default of Debian's compiler) would drop the library and the
// registration its loading does. This call keeps the library linked and registers the tabs,
// however the program is linked.
namespace rova {
void ensure_visualize_views();
}  // namespace rova

namespace {
[[maybe_unused]] const bool kVisualizeViewsLinked = (rova::ensure_visualize_views(), true);
}  // namespace
