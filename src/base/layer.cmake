# Unicode character classes and case folding for quoting and JSON member names.
target_link_libraries(lk_base PRIVATE ICU::uc ICU::data)
