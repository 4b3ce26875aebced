# Unicode for the backup's file paths (NFC).
target_link_libraries(lk_connect_backup PRIVATE ICU::uc ICU::data)
