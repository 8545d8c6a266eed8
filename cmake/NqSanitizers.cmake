# NQ_SANITIZE=address builds everything with AddressSanitizer, LeakSanitizer and
# UBSan; NQ_SANITIZE=thread with ThreadSanitizer.
if(NQ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NQ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NQ_SANITIZE must be empty, address or thread, not '${NQ_SANITIZE}'")
endif()
