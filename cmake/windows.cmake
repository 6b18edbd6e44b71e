# Settings of the Windows cross-build. Only Boost's and nlohmann's header
# directories are exposed to the cross-compiler (through links), never the
# host's /usr/include, whose C library headers would shadow mingw's.
set(OSTREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${OSTREL_HOST_HEADERS})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${OSTREL_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${OSTREL_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(ostrel_host_headers INTERFACE)
target_include_directories(ostrel_host_headers SYSTEM INTERFACE ${OSTREL_HOST_HEADERS})
add_library(Boost::headers ALIAS ostrel_host_headers)
add_library(nlohmann_json::nlohmann_json ALIAS ostrel_host_headers)
# Boost.URL is compiled from its sources in platform/boost_url_windows.cpp.
add_library(Boost::url ALIAS ostrel_host_headers)

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
# The system's error texts in UTF-8, like every other text of the program:
# without it Boost.System converts FormatMessageW's text to the ANSI code page,
# which is not UTF-8 on most non-English systems.
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)
# Big translation units (Asio, Beast, coroutines) exceed COFF's section limit.
add_compile_options(-Wa,-mbig-obj)
# One file per program, no runtime DLLs beside it: self-update replaces only
# the program file.
add_link_options(-static)
link_libraries(ws2_32 mswsock bcrypt iphlpapi advapi32 shell32 ole32 oleaut32 wbemuuid)

if(OSTREL_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
