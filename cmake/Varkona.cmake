# Target name of a source folder: "vk_" and the folder's last component.
function(vk_folder_target dir out)
  get_filename_component(base ${dir} NAME)
  set(${out} vk_${base} PARENT_SCOPE)
endfunction()

# The C and C++ sources directly in a folder (not in its include/).
function(vk_glob_sources dir out)
  file(GLOB s CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.cc)
  set(${out} ${s} PARENT_SCOPE)
endfunction()
