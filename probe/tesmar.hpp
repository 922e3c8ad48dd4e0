// C interface of the Tesmar library (libTesmar.so.1), as the probe calls it.
// Statuses are 32-bit, 0 means success; handles are opaque; alpha and beta point to float.
#ifndef CORVEX_PROBE_TESMAR_HPP
#define CORVEX_PROBE_TESMAR_HPP

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares, with C linkage, the ten entry points the probe calls: a version query, creation,
// setting and destruction of tensor and convolution descriptors, one forward convolution, a
// status-to-text lookup and a query for the last forwarded error. Descriptors come out of the
// create calls through an out parameter and go back through the destroy calls. Every call except
// the text lookup returns a status. The data type, mode and algorithm are plain 32-bit integers,
// so they cross the C boundary unchanged.
typedef int32_t tesmarStatus_t;
typedef int32_t tesmarDataType_t;
typedef int32_t tesmarConvolutionMode_t;
typedef int32_t tesmarConvolutionFwdAlgo_t;
typedef struct tesmarContext *tesmarHandle_t;
typedef struct tesmarTensorDescriptor *tesmarTensorDescriptor_t;
typedef struct tesmarConvolutionDescriptor *tesmarConvolutionDescriptor_t;

tesmarStatus_t tesmarGetVersion(size_t *major, size_t *minor, size_t *patch);
tesmarStatus_t tesmarCreateTensorDescriptor(tesmarTensorDescriptor_t *desc);
tesmarStatus_t tesmarCreateConvolutionDescriptor(tesmarConvolutionDescriptor_t *desc);
tesmarStatus_t tesmarSet4dTensorDescriptor(tesmarTensorDescriptor_t desc, tesmarDataType_t dataType,
                                           int32_t n, int32_t c, int32_t h, int32_t w);
tesmarStatus_t tesmarInitConvolutionDescriptor(tesmarConvolutionDescriptor_t desc, tesmarConvolutionMode_t mode,
                                               int32_t padH, int32_t padW, int32_t strideH, int32_t strideW,
                                               int32_t dilationH, int32_t dilationW);
tesmarStatus_t tesmarConvolutionForward(tesmarHandle_t handle, const void *alpha,
                                        tesmarTensorDescriptor_t xDesc, const void *x,
                                        tesmarTensorDescriptor_t wDesc, const void *w,
                                        tesmarConvolutionDescriptor_t convDesc, tesmarConvolutionFwdAlgo_t algo,
                                        const void *beta, tesmarTensorDescriptor_t yDesc, void *y,
                                        void *workspace, size_t workspaceSize);
const char *tesmarGetErrorString(tesmarStatus_t status);
// The returned status describes this call itself; the forwarded status arrives only through error,
// so the two must be kept apart.
tesmarStatus_t tesmarGetLastForwardedError(tesmarStatus_t *error);
tesmarStatus_t tesmarDestroyTensorDescriptor(tesmarTensorDescriptor_t desc);
tesmarStatus_t tesmarDestroyConvolutionDescriptor(tesmarConvolutionDescriptor_t desc);

#ifdef __cplusplus
}
#endif

#endif
