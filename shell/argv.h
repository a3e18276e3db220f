// The command line splitter of the shell.
#pragma once

// Splits `str` in place into arguments: blanks, tabs and newlines separate
// them; a word that starts with a double or a single quote runs to the next
// unescaped quote of the same kind (or to the end); a backslash is removed and
// the character behind it taken literally.  The strings stay inside `str`,
// which is modified.
//
// Answers a heap array of the argument pointers, terminated by a null pointer,
// and stores their number through `argc` (which may be null).  The caller
// frees the array with one free(); the strings are not freed.  Null when
// memory runs out (the count is then 0).
char** build_argv(char* str, int* argc);
