#ifndef FLICKERLOOM_RUNTIME_FLASH_RUNTIME_EXTENSIONS_H
#define FLICKERLOOM_RUNTIME_FLASH_RUNTIME_EXTENSIONS_H

/*
 * Stand-in for the AIR runtime's native-extension interface: the types and
 * functions the extension uses, in the C forms the runtime itself declares,
 * so that the extension compiles unchanged against the runtime's own header
 * of the same name. The functions are provided by the process that loads
 * the extension; nothing here is linked into the extension.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FREObject;
typedef void* FREContext;

/* FRE_OK is the only success; every other value is a failure. */
typedef enum {
    FRE_OK = 0,
    FRE_NO_SUCH_NAME,
    FRE_INVALID_OBJECT,
    FRE_TYPE_MISMATCH,
    FRE_ACTIONSCRIPT_ERROR,
    FRE_INVALID_ARGUMENT,
    FRE_READ_ONLY,
    FRE_WRONG_THREAD,
    FRE_ILLEGAL_STATE,
    FRE_INSUFFICIENT_MEMORY
} FREResult;

typedef struct {
    uint32_t length;
    uint8_t* bytes;
} FREByteArray;

typedef FREObject (*FREFunction)(FREContext ctx, void* functionData, uint32_t argc, FREObject argv[]);

typedef struct {
    const uint8_t* name;
    void* functionData;
    FREFunction function;
} FRENamedFunction;

typedef void (*FREContextInitializer)(void* extData, const uint8_t* ctxType, FREContext ctx,
                                      uint32_t* numFunctionsToSet, const FRENamedFunction** functionsToSet);
typedef void (*FREContextFinalizer)(FREContext ctx);

typedef void (*FREInitializer)(void** extDataToSet, FREContextInitializer* ctxInitializerToSet,
                               FREContextFinalizer* ctxFinalizerToSet);
typedef void (*FREFinalizer)(void* extData);

/* Between acquire and release the bytes stay put and may be read and written. */
FREResult FREAcquireByteArray(FREObject object, FREByteArray* byteArrayToSet);
FREResult FREReleaseByteArray(FREObject object);

FREResult FREGetObjectAsUint32(FREObject object, uint32_t* value);
FREResult FRENewObjectFromBool(uint32_t value, FREObject* object);
FREResult FRENewObjectFromDouble(double value, FREObject* object);

#ifdef __cplusplus
}
#endif

#endif
