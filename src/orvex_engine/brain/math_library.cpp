// The BLAS and LAPACK routines FAISS calls, loaded when it first calls one.
//
// Linked directly, OpenBLAS is one of the dearest libraries a process starts
// with: tens of thousands of symbols to bind, and a worker pool started as it
// loads. Most runs of the program never search vectors, so the program links
// these forwarders instead, and the libraries come in, without their symbols
// in the global scope, on the first search.
#include "orvex_engine/brain/retrieval_index.h"

#include "support/shared_library.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace orvex {

namespace {

struct MathLibrary {
    const support::SharedLibrary* blas = nullptr;
    void* sgemm = nullptr;
    void* sgemv = nullptr;
    void* sgeqrf = nullptr;
    void* sorgqr = nullptr;
    std::string error;
};

// Keeps the library on one thread and ends the pool it started as it loaded:
// searches run on run threads, each of which would otherwise spawn a full pool,
// and idle workers spin on the cores before they sleep. A later wider call
// would start the pool again.
void keep_to_one_thread(const support::SharedLibrary& library) {
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(library.symbol("openblas_set_num_threads"))) set(1);
    using EndPool = int (*)();
    if (auto end = reinterpret_cast<EndPool>(library.symbol("blas_thread_shutdown_"))) end();
}

std::atomic<const MathLibrary*> library_if_loaded{nullptr};

const MathLibrary& library() {
    static const MathLibrary loaded = [] {
        static const support::SharedLibrary blas("libblas.so.3");
        static const support::SharedLibrary lapack("liblapack.so.3");
        MathLibrary lib;
        lib.blas = &blas;
        keep_to_one_thread(blas);
        keep_to_one_thread(lapack);
        blas.bind("sgemm_", lib.sgemm, lib.error);
        blas.bind("sgemv_", lib.sgemv, lib.error);
        lapack.bind("sgeqrf_", lib.sgeqrf, lib.error);
        lapack.bind("sorgqr_", lib.sorgqr, lib.error);
        return lib;
    }();
    library_if_loaded.store(&loaded, std::memory_order_release);
    return loaded;
}

// The routine, or an error the caller's search reports.
template <class Fn>
Fn routine(void* MathLibrary::*which) {
    const MathLibrary& lib = library();
    if (!(lib.*which)) throw std::runtime_error("Vector search is unavailable: " + lib.error);
    return reinterpret_cast<Fn>(lib.*which);
}

}  // namespace

bool math_pool_running() {
    const MathLibrary* lib = library_if_loaded.load(std::memory_order_acquire);
    const auto* running = lib ? static_cast<const int*>(lib->blas->symbol("blas_server_avail")) : nullptr;
    return running && *running != 0;
}

bool math_library_loaded() {
    return library_if_loaded.load(std::memory_order_acquire) != nullptr;
}

}  // namespace orvex

// The Fortran entry points, as FAISS declares them: every argument is passed
// by pointer, so each forwarder hands its arguments on as they came.
using orvex::MathLibrary;

extern "C" {

int sgemm_(const char* transa, const char* transb, int* m, int* n, int* k, const float* alpha, const float* a,
           int* lda, const float* b, int* ldb, float* beta, float* c, int* ldc) {
    using Fn = int (*)(const char*, const char*, int*, int*, int*, const float*, const float*, int*,
                       const float*, int*, float*, float*, int*);
    return orvex::routine<Fn>(&MathLibrary::sgemm)(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c,
                                                   ldc);
}

int sgemv_(const char* trans, int* m, int* n, float* alpha, const float* a, int* lda, const float* x,
           int* incx, float* beta, float* y, int* incy) {
    using Fn = int (*)(const char*, int*, int*, float*, const float*, int*, const float*, int*, float*,
                       float*, int*);
    return orvex::routine<Fn>(&MathLibrary::sgemv)(trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

int sgeqrf_(int* m, int* n, float* a, int* lda, float* tau, float* work, int* lwork, int* info) {
    using Fn = int (*)(int*, int*, float*, int*, float*, float*, int*, int*);
    return orvex::routine<Fn>(&MathLibrary::sgeqrf)(m, n, a, lda, tau, work, lwork, info);
}

int sorgqr_(int* m, int* n, int* k, float* a, int* lda, float* tau, float* work, int* lwork, int* info) {
    using Fn = int (*)(int*, int*, int*, float*, int*, float*, float*, int*, int*);
    return orvex::routine<Fn>(&MathLibrary::sorgqr)(m, n, k, a, lda, tau, work, lwork, info);
}

}  // extern "C"
