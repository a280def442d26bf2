// The tests' precompiled header (vorn_test_precompiled_header) is built
// with this translation unit.
