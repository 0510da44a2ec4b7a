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
# The GL sensor items belong to tavex_gelview.
list(FILTER TAVEX_SENSOR_SOURCES EXCLUDE REGEX "/halo/GL[^/]*\\.cpp$")

# The kit's enumerations and the allow-list of the classes peers exchange, in a library of their own:
# a program that only decodes payloads (the `ambra` console tool) takes them without the sensor
# stack's ONNX Runtime, HDF5 and device inputs.
set(TAVEX_RUNTIME_CLASSES_SOURCES
  "${CMAKE_CURRENT_SOURCE_DIR}/tavexInterface/sensorEnum.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/tavexInterface/runtimeClasses.cpp")
list(REMOVE_ITEM TAVEX_SENSOR_SOURCES ${TAVEX_RUNTIME_CLASSES_SOURCES})
tavex_library(tavex_runtime_classes SOURCES ${TAVEX_RUNTIME_CLASSES_SOURCES} DEPS tavex_utils)

tavex_library(tavex_sensor
  SOURCES ${TAVEX_SENSOR_SOURCES}
  DEPS tavex_runtime_classes tavex_utils Eigen3::Eigen
  PRIVATE_DEPS PkgConfig::UDEV ${HDF5_C_LIBRARIES} ${ONNXRUNTIME_LIB} ${CMAKE_DL_LIBS})
target_include_directories(tavex_sensor PRIVATE ${HDF5_C_INCLUDE_DIRS} "${TAVEX_ONNXRUNTIME_DIR}/include")

# FFmpeg with its device inputs: the V4L2 camera back end and the camera probe.
pkg_check_modules(SENSOR_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libavdevice)
target_link_libraries(tavex_sensor PRIVATE PkgConfig::SENSOR_AV)

# The camera probe's child program. It sits beside the sensor library, where the probe looks for
# it, and carries only FFmpeg and OpenCV's core.
find_package(OpenCV REQUIRED COMPONENTS core)
add_executable(tavex_camera_probe
  "${CMAKE_CURRENT_SOURCE_DIR}/halo/probe/cameraProbeMain.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/halo/avInput.cpp")
target_include_directories(tavex_camera_probe PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" ${OpenCV_INCLUDE_DIRS})
target_link_libraries(tavex_camera_probe PRIVATE PkgConfig::SENSOR_AV opencv_core tavex_warnings tavex_sanitize)
set_target_properties(tavex_camera_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY "$<TARGET_FILE_DIR:tavex_sensor>")
add_dependencies(tavex_sensor tavex_camera_probe)
target_compile_definitions(tavex_sensor PRIVATE
  TAVEX_SENSOR_DEFAULT_PACKAGE_DIR="${TAVEX_PACKAGE_BUILD_DIR}")

# The remote camera and the remote configuration source talk to the serving computer over the
# middleware.
target_link_libraries(tavex_sensor PRIVATE tavex_ambra)
