# The text recognizer parallelises with OpenMP; the describer limits it to one
# thread (see vision_tesseract.cpp), which needs the OpenMP runtime interface.
find_package(OpenMP REQUIRED COMPONENTS CXX)
target_link_libraries(lk_lkdescribe PRIVATE OpenMP::OpenMP_CXX)
