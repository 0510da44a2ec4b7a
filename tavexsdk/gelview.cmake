# tavex_gelview: the gel and sensor items (halo/GL*.cpp) and the experimental gel items, on the
# 3-D framework and the sensor pipeline; tavex_sensor itself stays free of GL.
file(GLOB TAVEX_GELVIEW_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/halo/GL*.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/rova/experimental/*.cpp")
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
tavex_library(tavex_gelview
  SOURCES ${TAVEX_GELVIEW_SOURCES}
  DEPS tavex_rova tavex_sensor
  PRIVATE_DEPS ${OpenCV_LIBS})
