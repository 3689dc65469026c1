// Scalar types shared by every module of the image, and the truth and switch constants.
#ifndef COMMON_TYPES_H
#define COMMON_TYPES_H

typedef unsigned char uint8;
typedef signed char int8;
typedef unsigned short uint16;
typedef signed short int16;
typedef unsigned int uint32;
typedef signed int int32;
typedef unsigned long long uint64;
typedef unsigned char boolean;

static_assert(sizeof(uint8) == 1 && sizeof(int8) == 1, "8-bit types");
static_assert(sizeof(uint16) == 2 && sizeof(int16) == 2, "16-bit types");
static_assert(sizeof(uint32) == 4 && sizeof(int32) == 4, "32-bit types");
static_assert(sizeof(uint64) == 8, "64-bit type");
static_assert(sizeof(boolean) == 1, "boolean is one byte");

#define TRUE 1
#define FALSE 0
#define ON 1
#define OFF 0

#ifndef NULL
#define NULL nullptr
#endif

#endif
