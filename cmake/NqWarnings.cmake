# Warnings for every target of the project; NQ_WERROR (set by scripts/test and CI)
# makes them errors.
add_compile_options(-Wall -Wextra)
if(NQ_WERROR)
  add_compile_options(-Werror)
endif()
