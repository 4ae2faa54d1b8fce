// The translation unit of the targets that hold the shared precompiled
// headers (cmake/build_speed.cmake); the headers come in through the
// precompiled header itself.
