// The floor of ora_helper's start: a program that does nothing, linked with
// a fixed list of the libraries the helper links (glog, gflags,
// Boost.Filesystem, libstdc++ and the OCI library; the build keeps every one
// of them needed, used or not), so that starting it costs what loading them
// costs. The benchmark of the helper's statements (../ora_helper_bench_test.cc)
// starts it as it starts the helper; a library that the helper gains later
// moves only the helper's side.
int main() { return 0; }
