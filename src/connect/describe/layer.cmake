# Unicode for the descriptions (characters, lower case).
target_link_libraries(lk_connect_describe PRIVATE ICU::uc ICU::data)
