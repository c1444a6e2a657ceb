// GCC's comparison tracing also reports floating-point comparisons, which libFuzzer does not
// take; they carry nothing for these targets, so they are ignored.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
