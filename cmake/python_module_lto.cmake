# Link-time optimisation of the Python modules in a release build, included
# before pybind11_add_module. pybind11's own asks GCC for plain -flto, whose
# link then warns that it runs serially; with CMake's variable set pybind11
# leaves it to CMake, which gives GCC -flto=auto (the jobserver's count).
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
