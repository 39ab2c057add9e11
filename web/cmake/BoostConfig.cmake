# Boost for the browser build. The system's own BoostConfig would put the
# whole system include folder on the compiler's path, where emscripten must
# not look (it would pick up the host's C library headers). Instead the build
# folder gets a folder holding a single link to the Boost headers, and
# Boost.JSON is compiled once, header-only, into one library that the engine
# and the tree both link (as Boost::json), so no symbol is defined twice.
set(_salvo_boost_root "/usr/include/boost")
if(NOT EXISTS "${_salvo_boost_root}/version.hpp")
  set(Boost_FOUND FALSE)
  set(Boost_NOT_FOUND_MESSAGE "the Boost headers are missing (Debian package libboost1.81-dev)")
  return()
endif()

set(_salvo_boost_include "${CMAKE_BINARY_DIR}/boost-include")
if(NOT EXISTS "${_salvo_boost_include}/boost")
  file(MAKE_DIRECTORY "${_salvo_boost_include}")
  file(CREATE_LINK "${_salvo_boost_root}" "${_salvo_boost_include}/boost" SYMBOLIC)
endif()

if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_salvo_boost_include}"
                                                  INTERFACE_INCLUDE_DIRECTORIES "${_salvo_boost_include}")
  add_library(Boost::boost ALIAS Boost::headers)
endif()

if(NOT TARGET salvo_boost_json_web)
  add_library(salvo_boost_json_web STATIC "${CMAKE_CURRENT_LIST_DIR}/boost_json_src.cpp")
  target_link_libraries(salvo_boost_json_web PUBLIC Boost::headers)
  # Without catching, a throw ends the program; every parse in the game and
  # the engine uses the error-code forms, which do not throw.
  target_compile_definitions(salvo_boost_json_web PUBLIC BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB)
  add_library(Boost::json ALIAS salvo_boost_json_web)
endif()

set(Boost_FOUND TRUE)
set(Boost_json_FOUND TRUE)
set(Boost_headers_FOUND TRUE)
set(Boost_VERSION "1.81.0")
set(Boost_INCLUDE_DIRS "${_salvo_boost_include}")
