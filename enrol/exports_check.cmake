# The enrolment library's dynamic symbol table must define exactly the
# functions of velquist_enrol.h. Run as cmake -DLIBRARY=path -P this file.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/exported_names.cmake)
set(expected Velquist_Conversion_Free Velquist_Convert Velquist_Convert_File Velquist_Convert_Input
    Velquist_Core_Count Velquist_Decode_Record Velquist_Dedupe_Merge Velquist_Explain Velquist_Explain_Record Velquist_Explain_Search
    Velquist_Format_Name
    Velquist_Gallery_Free Velquist_Gallery_Prepare Velquist_Gallery_Search Velquist_Gallery_Search_Many
    Velquist_Kernel_Form Velquist_Kernel_Forms
    Velquist_Name_From_Line Velquist_Name_Text Velquist_Pair_Scores Velquist_PreScores Velquist_Prepare_Records
    Velquist_Scores
    Velquist_Search_Parallel Velquist_Search_Prepared Velquist_Use_Kernel_Form Velquist_Write_Record
    velquist_version)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "unexpected exports of ${LIBRARY}: ${names}")
endif()
message(STATUS "exports: ${names}")
