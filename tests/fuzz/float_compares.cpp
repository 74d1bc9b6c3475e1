// g++ reports floating-point comparisons to the fuzzing engine too, which libFuzzer has no use for and does
// not define; they are accepted here and dropped.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
