# What vorn::onnx needs from the installing system: protobuf and ONNX's CMake
# package (Debian's libprotobuf-dev and libonnx-dev). The vorn package
# includes this file when the importer was installed.
include(CMakeFindDependencyMacro)
find_dependency(Protobuf)
find_dependency(ONNX CONFIG)
