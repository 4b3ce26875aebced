# The built-in relay and identification servers: build settings, since the
# operator's host name and server keys belong to the deployment. The relay
# listens on UDP 4006 and the identification server on UDP 4016 of that host.
set(LK_RELAY_HOST "relay.larkspan.invalid" CACHE STRING "Host name of the built-in relay and identification servers")
set(LK_RELAY_PEER_ID "12D3KooWMdnfWF5BXQb1C3WfSAKwdrW314fRVZqgxTXjANsHdmdK" CACHE STRING
    "Peer ID of the built-in relay server")
set(LK_IDENT_PEER_ID "12D3KooWCX8EW4NmybkvsDZkDG8jiLe9TGTgfhAqNitgbxKdPDir" CACHE STRING
    "Peer ID of the built-in identification server")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/talvocore/core/servers.cpp PROPERTIES COMPILE_DEFINITIONS
  "LK_RELAY_HOST=\"${LK_RELAY_HOST}\";LK_RELAY_PEER_ID=\"${LK_RELAY_PEER_ID}\";LK_IDENT_PEER_ID=\"${LK_IDENT_PEER_ID}\"")
