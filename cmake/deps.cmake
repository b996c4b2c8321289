# Third-party libraries, all from Debian packages. In the release build the static archives
# are preferred (glibc stays dynamic; libpq stays dynamic, its static form needs libraries
# Debian does not ship).

if(OMBRINO_STATIC)
  set(_saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a .so)
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json REQUIRED)

find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)

function(ombrino_import name header lib)
  find_library(${name}_LIB NAMES ${lib} REQUIRED)
  add_library(dep::${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(dep::${name} PROPERTIES IMPORTED_LOCATION ${${name}_LIB})
endfunction()

ombrino_import(ssl openssl/ssl.h ssl)
ombrino_import(crypto openssl/crypto.h crypto)
set_property(TARGET dep::ssl APPEND PROPERTY INTERFACE_LINK_LIBRARIES dep::crypto)
set_property(TARGET dep::crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)
ombrino_import(sqlite3 sqlite3.h sqlite3)
set_property(TARGET dep::sqlite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads m)
ombrino_import(nghttp2 nghttp2/nghttp2.h nghttp2)
ombrino_import(z zlib.h z)
ombrino_import(crypt crypt.h crypt)
ombrino_import(pugixml pugixml.hpp pugixml)
ombrino_import(protobuf google/protobuf/message.h protobuf)
set_property(TARGET dep::protobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
ombrino_import(srt srt/srt.h srt)
set_property(TARGET dep::srt APPEND PROPERTY INTERFACE_LINK_LIBRARIES dep::ssl Threads::Threads)
ombrino_import(usrsctp usrsctp.h usrsctp)
set_property(TARGET dep::usrsctp APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)

if(OMBRINO_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${_saved_suffixes})
endif()
# libpq: always the shared library.
find_library(pq_LIB NAMES pq REQUIRED)
add_library(dep::pq UNKNOWN IMPORTED GLOBAL)
set_target_properties(dep::pq PROPERTIES IMPORTED_LOCATION ${pq_LIB}
  INTERFACE_INCLUDE_DIRECTORIES /usr/include/postgresql)

# libsrtp2: always the shared library (Debian builds it over NSS, whose static form it lacks).
find_library(srtp2_SHARED_LIB NAMES libsrtp2.so REQUIRED)
add_library(dep::srtp2 UNKNOWN IMPORTED GLOBAL)
set_target_properties(dep::srtp2 PROPERTIES IMPORTED_LOCATION ${srtp2_SHARED_LIB})

add_library(dep::json INTERFACE IMPORTED GLOBAL)
set_property(TARGET dep::json PROPERTY INTERFACE_LINK_LIBRARIES nlohmann_json::nlohmann_json)
add_library(dep::fmt INTERFACE IMPORTED GLOBAL)   # header-only through FMT_HEADER_ONLY
add_library(dep::toml INTERFACE IMPORTED GLOBAL)  # toml++ header-only

include(GoogleTest)
