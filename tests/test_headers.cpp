// The empty program that compiles the test programs' precompiled header (tests/CMakeLists.txt);
// GoogleTest's main runs no case.
