# Builds the shared library from its sources. Test builds make variants of it
# with a platform fault compiled in (see src/platform/).

set(NIMBREL_SOURCES
  ${PROJECT_SOURCE_DIR}/src/frame/context_slot.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/entry.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/tls_context.cpp
  ${PROJECT_SOURCE_DIR}/src/global/global_map.cpp
  ${PROJECT_SOURCE_DIR}/src/global/global_stack.cpp
  ${PROJECT_SOURCE_DIR}/src/global/global_stores.cpp
  ${PROJECT_SOURCE_DIR}/src/thread/thread_buffers.cpp
  ${PROJECT_SOURCE_DIR}/src/thread/thread_map.cpp
  ${PROJECT_SOURCE_DIR}/src/thread/thread_stack.cpp)

if(WIN32)
  set(NIMBREL_PLATFORM_SOURCE ${PROJECT_SOURCE_DIR}/src/platform/windows.cpp)
else()
  set(NIMBREL_PLATFORM_SOURCE ${PROJECT_SOURCE_DIR}/src/platform/linux.cpp)
endif()

function(nimbrel_add_library name)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS" ${ARGN})
  add_library(${name} SHARED ${NIMBREL_SOURCES} ${NIMBREL_PLATFORM_SOURCE})
  target_include_directories(${name}
    PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE
      ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${name} PUBLIC cxx_std_17)
  target_compile_definitions(${name} PRIVATE NIMBREL_BUILDING ${ARG_DEFINITIONS})
  set_target_properties(${name} PROPERTIES
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  if(NOT WIN32)
    find_package(Threads REQUIRED)
    target_link_libraries(${name} PRIVATE Threads::Threads)
    target_link_options(${name} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/exports.map
      -Wl,-z,defs)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/exports.map)
  endif()
  nimbrel_warnings(${name})
  nimbrel_sanitizers(${name})
endfunction()
