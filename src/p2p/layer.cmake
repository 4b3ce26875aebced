# libp2p messages: the .proto files in pb/ compiled for protobuf lite into
# build/gen/src/p2p/pb, included as "p2p/pb/<name>.pb.h" (the generated .pb.cc
# files include "src/p2p/pb/<name>.pb.h", found under build/gen).
file(GLOB lk_p2p_protos CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/p2p/pb/*.proto)
target_sources(lk_p2p PRIVATE ${lk_p2p_protos})
# protoc writes below gen/ but does not create it, and the module's rule has no
# step for it (Ninja makes output folders itself, Make does not).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/gen)
protobuf_generate(TARGET lk_p2p LANGUAGE cpp
  IMPORT_DIRS ${CMAKE_SOURCE_DIR}/src
  PROTOC_OUT_DIR ${CMAKE_BINARY_DIR}/gen)
target_include_directories(lk_p2p PUBLIC ${CMAKE_BINARY_DIR}/gen/src ${CMAKE_BINARY_DIR}/gen)
# Generated code is not held to our warning set.
foreach(p ${lk_p2p_protos})
  get_filename_component(n ${p} NAME_WE)
  set_source_files_properties(${CMAKE_BINARY_DIR}/gen/src/p2p/pb/${n}.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
endforeach()
# UPnP IGD and NAT-PMP port mapping.
target_link_libraries(lk_p2p PRIVATE miniupnpc natpmp)
