# orvex_proto_library(NAME x PROTO path/to/x.proto [GRPC] [LOCAL] DEPS ...)
# Generates C++ from one .proto at build time (protoc and grpc_cpp_plugin) into the build tree,
# at the same relative path, and wraps it as the library orvex::NAME. The file is registered
# under its path from the repository root, or under its bare name with LOCAL (then include
# "x.pb.h" directly).
function(orvex_proto_library)
  cmake_parse_arguments(A "GRPC;LOCAL" "NAME;PROTO" "DEPS" ${ARGN})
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
  set(plugin_dep)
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
  install(FILES ${hdrs} DESTINATION include/${reldir})
  set(ORVEX_INSTALL_TARGETS ${ORVEX_INSTALL_TARGETS} ${target} CACHE INTERNAL "")
endfunction()
