# Protobuf, gRPC and handler-description code generation at build time, with protoc,
# grpc_cpp_plugin and orvex's own plugin protoc-gen-orvex.
#
# orvex_generate_proto(TARGET app PROTOS api/hello.proto [GRPC] [PROTO_ROOT dir] [IMPORT_DIRS ...])
#   For applications (installed with the package: find_package(orvex) defines it). Generates
#   C++ for each .proto into ${CMAKE_CURRENT_BINARY_DIR} at its path relative to PROTO_ROOT
#   (default: the current source directory), adds the sources to the existing TARGET, puts the
#   output directory on its include path and links protobuf (and gRPC with GRPC, which also
#   generates the services' *.grpc.pb.* files). Include "api/hello.pb.h". Imports are resolved
#   against PROTO_ROOT, IMPORT_DIRS and protobuf's own include directory (well-known types).
#
# orvex_add_proto_library(NAME api PROTOS a.proto sub/b.proto ... [PROTO_ROOT dir]
#                         [IMPORT_DIRS dir ...] [DEPS other_proto_library ...])
#   For applications: the one library target NAME that holds everything generated from the
#   .proto files (messages, gRPC services, the handler descriptions NAME.orvex.h and the typed
#   clients NAME.orvex_client.h) and links what that code needs. Any number of executables
#   link it, so a .proto is compiled once however many programs share it:
#
#     orvex_add_proto_library(NAME shop_api PROTOS api/inventory.proto api/orders.proto)
#     add_executable(inventory inventory.cc)
#     target_link_libraries(inventory PRIVATE shop_api orvex::orvex)
#     add_executable(orders orders.cc)
#     target_link_libraries(orders PRIVATE shop_api orvex::orvex)
#
#   Paths: each .proto is named by its path under PROTO_ROOT (default: the current source
#   directory), and its generated files keep that path: api/inventory.proto gives
#   "api/inventory.pb.h", "api/inventory.orvex.h" and "api/inventory.orvex_client.h", and an
#   import between them is written the same way (import "api/common.proto";). A .proto that
#   imports one of another such library names that library in DEPS: its PROTO_ROOT joins the
#   import path and its generated code is linked, not compiled again. Well-known types
#   (google/protobuf/*.proto) are always found.
#
# orvex_proto_library(NAME x PROTO path/to/x.proto [GRPC] [LOCAL] DEPS ...)
#   This repository's own form, defined while orvex itself is configured: wraps the generated
#   code as the library orvex::NAME, registered under its path from the repository root (or its
#   bare name with LOCAL: include "x.pb.h"). Libraries of tests, examples and benchmarks are not
#   installed.
#
# Both also write, beside each NAME.pb.h, NAME.orvex.h (with or without GRPC): for every service
# pkg.Svc of the .proto, the class template pkg::SvcDescription<T>, which holds the
# orvex::reflect::Describe members (kName "Svc", kMethods with every rpc) of a handler class T,
# so that the method list is written once, in the .proto:
#
#   #include "api/hello.orvex.h"
#   class GreeterHandler {
#    public:
#     orvex::Error SayHello(const orvex::Context&, const hello::HelloRequest&, hello::HelloReply*);
#   };
#   template <>
#   struct orvex::reflect::Describe<GreeterHandler> : hello::GreeterDescription<GreeterHandler> {};
#
# A unary rpc M is `orvex::Error M(const orvex::Context&, const Req&, Rep*)`, a streaming one of
# any direction `orvex::Error M(const orvex::Context&, std::shared_ptr<orvex::server::Stream>)`;
# public member functions of T or of a public base, const or not, beside overloads of other
# shapes. A handler without one of them, or with one of another shape, fails to compile with a
# static assertion such as
#   hello.Greeter: the handler has no public method orvex::Error SayHello(const orvex::Context&, const hello::HelloRequest&, hello::HelloReply*)
#   hello.Greeter: the handler's SayHello has the wrong shape: it must be orvex::Error SayHello(...) (const or not)
# and so does describing a handler by a service the framework cannot serve (a service or rpc
# name that begins with a lower-case letter, a service without rpc). A description whose name
# the .proto gives to one of its own messages, enums or services stops protoc with an error.
# Dispatch stays reflective: the description is data; the handler is served as any other.
# And NAME.orvex_client.h: for every service pkg.Svc the typed client pkg::SvcClient over any
# orvex::client::Client (framework/client/typed.h), one member per rpc; the target that
# compiles code including it links orvex::client (orvex_add_proto_library does).
# The plugin is the target orvex::protoc-gen-orvex (built here; installed in the package's bin/
# and imported by find_package(orvex)); the cache variable ORVEX_PROTOC_GEN_ORVEX, when set,
# names another build of it, and without either it is looked for on the PATH. By hand:
#   protoc --plugin=protoc-gen-orvex=PATH --orvex_out=OUT -I... api/hello.proto

function(_orvex_proto_tools grpc)
  if(NOT ORVEX_PROTOC)
    find_program(ORVEX_PROTOC protoc REQUIRED)
  endif()
  if(grpc AND NOT ORVEX_GRPC_CPP_PLUGIN)
    find_program(ORVEX_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  endif()
endfunction()

# Sets ${plugin} to the path of protoc-gen-orvex and ${deps} to what a generating command
# depends on so that the plugin is built (or changed) first.
function(_orvex_description_plugin plugin deps)
  if(ORVEX_PROTOC_GEN_ORVEX)
    set(${plugin} ${ORVEX_PROTOC_GEN_ORVEX} PARENT_SCOPE)
    set(${deps} ${ORVEX_PROTOC_GEN_ORVEX} PARENT_SCOPE)
  elseif(TARGET orvex::protoc-gen-orvex)
    get_target_property(real orvex::protoc-gen-orvex ALIASED_TARGET)
    if(NOT real)
      set(real orvex::protoc-gen-orvex)
    endif()
    set(${plugin} $<TARGET_FILE:${real}> PARENT_SCOPE)
    set(${deps} ${real} $<TARGET_FILE:${real}> PARENT_SCOPE)
  else()
    find_program(ORVEX_PROTOC_GEN_ORVEX protoc-gen-orvex REQUIRED)
    set(${plugin} ${ORVEX_PROTOC_GEN_ORVEX} PARENT_SCOPE)
    set(${deps} ${ORVEX_PROTOC_GEN_ORVEX} PARENT_SCOPE)
  endif()
endfunction()

function(orvex_generate_proto)
  _orvex_generate(${ARGN})
endfunction()

function(orvex_add_proto_library)
  cmake_parse_arguments(A "" "NAME;PROTO_ROOT" "PROTOS;IMPORT_DIRS;DEPS" ${ARGN})
  if(NOT A_NAME OR NOT A_PROTOS)
    message(FATAL_ERROR "orvex_add_proto_library: NAME and PROTOS are required")
  endif()
  set(root ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_PROTO_ROOT)
    get_filename_component(root ${A_PROTO_ROOT} ABSOLUTE)
  endif()
  set(imports ${A_IMPORT_DIRS})
  foreach(dep ${A_DEPS})
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "orvex_add_proto_library: DEPS ${dep} is not a target (define it first)")
    endif()
    get_target_property(dep_imports ${dep} ORVEX_PROTO_IMPORTS)
    if(dep_imports)
      list(APPEND imports ${dep_imports})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES imports)
  add_library(${A_NAME} STATIC)
  _orvex_generate(TARGET ${A_NAME} PROTOS ${A_PROTOS} GRPC PROTO_ROOT ${root} IMPORT_DIRS ${imports})
  # What the generated code includes: messages, gRPC, descriptions and typed clients.
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} orvex::client orvex::errors orvex::reflect
                                         orvex::server orvex::base)
  set_target_properties(${A_NAME} PROPERTIES ORVEX_PROTO_IMPORTS "${root};${imports}")
endfunction()

function(_orvex_generate)
  cmake_parse_arguments(A "GRPC" "TARGET;PROTO_ROOT" "PROTOS;IMPORT_DIRS" ${ARGN})
  if(NOT A_TARGET OR NOT A_PROTOS)
    message(FATAL_ERROR "orvex_generate_proto: TARGET and PROTOS are required")
  endif()
  _orvex_proto_tools(${A_GRPC})
  _orvex_description_plugin(plugin plugin_deps)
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
    set(gen ${out}/${stem}.pb.cc ${out}/${stem}.pb.h ${out}/${stem}.orvex.h ${out}/${stem}.orvex_client.h)
    set(args --cpp_out=${out} --orvex_out=${out} --plugin=protoc-gen-orvex=${plugin})
    if(A_GRPC)
      list(APPEND gen ${out}/${stem}.grpc.pb.cc ${out}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${ORVEX_GRPC_CPP_PLUGIN})
    endif()
    # Several targets of one directory may take the same .proto: one rule makes the files
    # (a second add_custom_command for the same outputs is an error), each target compiles them.
    get_property(done DIRECTORY PROPERTY ORVEX_PROTO_RULES)
    set(rule "${abs}|${out}|${A_GRPC}")
    if(A_GRPC)
      set(other "${abs}|${out}|FALSE")
    else()
      set(other "${abs}|${out}|TRUE")
    endif()
    if(other IN_LIST done)
      message(FATAL_ERROR "orvex_generate_proto: ${rel} is generated in this directory both with "
                          "and without GRPC; generate it once (orvex_add_proto_library) and link that")
    endif()
    if(NOT rule IN_LIST done)
      add_custom_command(
        OUTPUT ${gen}
        COMMAND ${ORVEX_PROTOC} ${includes} ${args} ${abs}
        DEPENDS ${abs} ${plugin_deps}
        COMMENT "protoc ${rel}"
        VERBATIM)
      set_property(DIRECTORY APPEND PROPERTY ORVEX_PROTO_RULES "${rule}")
    endif()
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
    _orvex_description_plugin(plugin plugin_deps)
    get_filename_component(abs ${A_PROTO} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(stem ${abs} NAME_WE)
    file(RELATIVE_PATH reldir ${PROJECT_SOURCE_DIR} ${dir})
    set(out ${PROJECT_BINARY_DIR}/${reldir})
    set(srcs ${out}/${stem}.pb.cc)
    set(hdrs ${out}/${stem}.pb.h ${out}/${stem}.orvex.h ${out}/${stem}.orvex_client.h)
    if(A_LOCAL)
      set(root ${dir})
      set(gen_root ${out})
    else()
      set(root ${PROJECT_SOURCE_DIR})
      set(gen_root ${PROJECT_BINARY_DIR})
    endif()
    set(args --cpp_out=${gen_root} --orvex_out=${gen_root} --plugin=protoc-gen-orvex=${plugin})
    if(A_GRPC)
      list(APPEND srcs ${out}/${stem}.grpc.pb.cc)
      list(APPEND hdrs ${out}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${gen_root} --plugin=protoc-gen-grpc=${ORVEX_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${srcs} ${hdrs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${ORVEX_PROTOC} -I${root} -I/usr/include ${args} ${abs}
      DEPENDS ${abs} ${plugin_deps}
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
