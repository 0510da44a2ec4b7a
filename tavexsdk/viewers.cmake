# tavex_viewers: the ready-made 3-D viewer widgets (rova/GLWidgets) and the sensor viewers built on
# them, on the widget kit, the Qt views and the gel and sensor items.
find_package(Qt6 REQUIRED COMPONENTS Widgets OpenGLWidgets)
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
tavex_library(tavex_viewers
  SOURCES rova/GLWidgets.h rova/GLWidgets.cpp
  DEPS tavex_ui tavex_gelview tavex_rova_views
  PRIVATE_DEPS ${OpenCV_LIBS})
set_target_properties(tavex_viewers PROPERTIES AUTOMOC ON)
# Every program linking the viewers calls their registration: without that call a program that
# uses them only through the visualiser's tabs would lose the library to --as-needed.
target_sources(tavex_viewers INTERFACE
  "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/rova/GLWidgets_link.cpp>")
