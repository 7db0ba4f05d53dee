# The flags that make a program's accesses of memory calls of the layer
# (schedule_memory_posix.cpp), for the kit's thread_demos_watch_memory and
# pkg-config variable and for the tree's own watched programs: GCC's
# thread-sanitizer hooks, without its warnings of what only its own runtime
# cannot follow (fences), at -O0, which keeps each access where the source
# has it. Compile flags only: linked with them, the sanitizer's runtime comes.
set(DEMOS_WATCH_MEMORY_FLAGS -fsanitize=thread -Wno-tsan -O0)

# A program of the tree built as a watched learner's program is.
function(demos_watch_memory target)
  target_compile_options(${target} PRIVATE ${DEMOS_WATCH_MEMORY_FLAGS})
  target_link_options(${target} PRIVATE -fno-sanitize=thread)
endfunction()
