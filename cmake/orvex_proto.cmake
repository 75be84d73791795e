# Protobuf and gRPC code generation at build time, with protoc and grpc_cpp_plugin.
#
# orvex_generate_proto(TARGET app PROTOS api/hello.proto [GRPC] [PROTO_ROOT dir] [IMPORT_DIRS ...])
#   For applications (installed with the package: find_package(orvex) defines it). Generates
#   C++ for each .proto into ${CMAKE_CURRENT_BINARY_DIR} at its path relative to PROTO_ROOT
#   (default: the current source directory), adds the sources to the existing TARGET, puts the
#   output directory on its include path and links protobuf (and gRPC with GRPC, which also
#   generates the services' *.grpc.pb.* files). Include "api/hello.pb.h". Imports are resolved
#   against PROTO_ROOT, IMPORT_DIRS and protobuf's own include directory (well-known types).
#
# orvex_proto_library(NAME x PROTO path/to/x.proto [GRPC] [LOCAL] DEPS ...)
#   This repository's own form, defined while orvex itself is configured: wraps the generated
#   code as the library orvex::NAME, registered under its path from the repository root (or its
#   bare name with LOCAL: include "x.pb.h"). Libraries of tests, examples and benchmarks are not
#   installed.

function(_orvex_proto_tools grpc)
  if(NOT ORVEX_PROTOC)
    find_program(ORVEX_PROTOC protoc REQUIRED)
  endif()
  if(grpc AND NOT ORVEX_GRPC_CPP_PLUGIN)
    find_program(ORVEX_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  endif()
endfunction()

function(orvex_generate_proto)
  cmake_parse_arguments(A "GRPC" "TARGET;PROTO_ROOT" "PROTOS;IMPORT_DIRS" ${ARGN})
  if(NOT A_TARGET OR NOT A_PROTOS)
    message(FATAL_ERROR "orvex_generate_proto: TARGET and PROTOS are required")
  endif()
  _orvex_proto_tools(${A_GRPC})
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_PROTO_ROOT)
    get_filename_component(root ${A_PROTO_ROOT} ABSOLUTE)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  set(includes -I${root})
  foreach(dir ${A_IMPORT_DIRS} ${Protobuf_INCLUDE_DIRS})
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND includes -I${dir})
  endforeach()
  foreach(proto ${A_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${root} ${abs})
    if(rel MATCHES "^\\.\\.")
      message(FATAL_ERROR "orvex_generate_proto: ${proto} is not under PROTO_ROOT ${root}")
    endif()
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(gen ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
    set(args --cpp_out=${out})
    if(A_GRPC)
      list(APPEND gen ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${ORVEX_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${ORVEX_PROTOC} ${includes} ${args} ${abs}
      DEPENDS ${abs}
      COMMENT "protoc ${rel}"
      VERBATIM)
    target_sources(${A_TARGET} PRIVATE ${gen})
  endforeach()
  target_include_directories(${A_TARGET} PUBLIC $<BUILD_INTERFACE:${out}>)
  target_link_libraries(${A_TARGET} PUBLIC protobuf::libprotobuf)
  if(A_GRPC)
    target_link_libraries(${A_TARGET} PUBLIC gRPC::grpc++)
  endif()
endfunction()

if(PROJECT_NAME STREQUAL "orvex")
  function(orvex_proto_library)
    cmake_parse_arguments(A "GRPC;LOCAL" "NAME;PROTO" "DEPS" ${ARGN})
    _orvex_proto_tools(${A_GRPC})
    get_filename_component(abs ${A_PROTO} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(stem ${abs} NAME_WE)
    file(RELATIVE_PATH reldir ${PROJECT_SOURCE_DIR} ${dir})
    set(out ${PROJECT_BINARY_DIR}/${reldir})
    set(srcs ${out}/${stem}.pb.cc)
    set(hdrs ${out}/${stem}.pb.h)
    if(A_LOCAL)
      set(root ${dir})
      set(gen_root ${out})
    else()
      set(root ${PROJECT_SOURCE_DIR})
      set(gen_root ${PROJECT_BINARY_DIR})
    endif()
    set(args --cpp_out=${gen_root})
    if(A_GRPC)
      list(APPEND srcs ${out}/${stem}.grpc.pb.cc)
      list(APPEND hdrs ${out}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen_root} --plugin=protoc-gen-grpc=${ORVEX_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${srcs} ${hdrs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${ORVEX_PROTOC} -I${root} -I/usr/include ${args} ${abs}
      DEPENDS ${abs}
      COMMENT "protoc ${reldir}/${stem}.proto"
      VERBATIM)
    set(target orvex_${A_NAME})
    add_library(${target} ${srcs})
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${A_DEPS})
    if(A_GRPC)
      target_link_libraries(${target} PUBLIC gRPC::grpc++)
    endif()
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${gen_root}>
      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}>
      $<INSTALL_INTERFACE:include>)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${A_NAME})
    add_library(orvex::${A_NAME} ALIAS ${target})
    orvex_test_only(${A_NAME} "${A_PROTO}" test_only)
    if(NOT test_only)
      install(FILES ${hdrs} DESTINATION include/${reldir})
      set(ORVEX_INSTALL_TARGETS ${ORVEX_INSTALL_TARGETS} ${target} CACHE INTERNAL "")
    endif()
  endfunction()
endif()
