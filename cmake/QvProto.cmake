# qv_proto_library(NAME PROTO_ROOT OUT_PREFIX PROTOS...): generates the Protocol
# Buffers messages and gRPC stubs of PROTOS (paths relative to PROTO_ROOT) at
# build time into <build>/gen/OUT_PREFIX and builds them into the static
# library NAME. Generated headers are included as "OUT_PREFIX/<name>.grpc.pb.h";
# the folder itself is on the include path too, because generated files
# include each other by their path relative to PROTO_ROOT.
function(qv_proto_library name proto_root out_prefix)
  set(gen_root ${CMAKE_BINARY_DIR}/gen)
  set(out_dir ${gen_root}/${out_prefix})
  set(srcs)
  foreach(proto IN LISTS ARGN)
    get_filename_component(dir ${proto} DIRECTORY)
    get_filename_component(base ${proto} NAME_WE)
    if(dir)
      set(stem ${out_dir}/${dir}/${base})
    else()
      set(stem ${out_dir}/${base})
    endif()
    set(outs ${stem}.pb.cc ${stem}.pb.h ${stem}.grpc.pb.cc ${stem}.grpc.pb.h)
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${PROTOC} -I ${proto_root} --cpp_out=${out_dir} --grpc_out=${out_dir}
              --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${proto_root}/${proto}
      DEPENDS ${proto_root}/${proto}
      COMMENT "Generating code for ${proto}"
      VERBATIM)
    list(APPEND srcs ${stem}.pb.cc ${stem}.grpc.pb.cc)
  endforeach()
  add_library(${name} STATIC ${srcs})
  # Generated code is not ours to warn about.
  target_compile_options(${name} PRIVATE -w)
  target_include_directories(${name} PUBLIC ${gen_root} ${out_dir})
  target_link_libraries(${name} PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
endfunction()
