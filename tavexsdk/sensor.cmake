# tavex_sensor: the sensor interface, processing graph, configuration, cameras, transforms,
# force models and inference engines.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
find_package(HDF5 REQUIRED COMPONENTS C)
find_package(Eigen3 REQUIRED NO_MODULE)
find_library(ONNXRUNTIME_LIB onnxruntime PATHS "${TAVEX_ONNXRUNTIME_DIR}/lib" NO_DEFAULT_PATH REQUIRED)

file(GLOB TAVEX_SENSOR_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/tavexInterface/*.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/tavexInfer/*.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/halo/*.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/halo/fem/*.cpp")
tavex_library(tavex_sensor
  SOURCES ${TAVEX_SENSOR_SOURCES}
  DEPS tavex_utils Eigen3::Eigen
  PRIVATE_DEPS PkgConfig::UDEV ${HDF5_C_LIBRARIES} ${ONNXRUNTIME_LIB} ${CMAKE_DL_LIBS})
target_include_directories(tavex_sensor PRIVATE ${HDF5_C_INCLUDE_DIRS} "${TAVEX_ONNXRUNTIME_DIR}/include")
