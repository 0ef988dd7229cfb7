// The OS/2 control program services that the update utility calls, declared
// from what the utility needs of them and provided on POSIX hosts by
// os2_*.cpp in this folder. Everything above platform/ speaks OS/2 paths and
// OS/2 error codes; only this folder touches the host.
//
// Paths: `\` or `/` separate components; "X:" names the host folder given by
// the environment variable OS2_DRIVE_X (Z: is "/" unless OS2_DRIVE_Z is set);
// a path without a drive letter is relative to the host's current directory.
// Names are case-insensitive and case-preserving.
#pragma once

#include <cstdint>

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef char CHAR;
typedef char* PCHAR;
typedef char* PSZ;
typedef const char* PCSZ;
typedef void* PVOID;
typedef PVOID* PPVOID;
typedef ULONG APIRET;
typedef ULONG HMODULE;
typedef ULONG* PULONG;
typedef HMODULE* PHMODULE;

// Longest path with its terminator.
constexpr ULONG CCH_MAXPATH = 260;

// Return codes.
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_INVALID_FUNCTION = 1;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_DRIVE = 15;
constexpr APIRET ERROR_NOT_SAME_DEVICE = 17;
constexpr APIRET ERROR_WRITE_PROTECT = 19;
constexpr APIRET ERROR_NOT_READY = 21;
constexpr APIRET ERROR_CRC = 23;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_SHARING_VIOLATION = 32;
constexpr APIRET ERROR_FILE_EXISTS = 80;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_INVALID_NAME = 123;
constexpr APIRET ERROR_INVALID_LEVEL = 124;
constexpr APIRET ERROR_MOD_NOT_FOUND = 126;
constexpr APIRET ERROR_DIR_NOT_EMPTY = 145;
constexpr APIRET ERROR_FILENAME_EXCED_RANGE = 206;
constexpr APIRET ERROR_INVALID_RESOURCE = 0x0138;  // the module holds no such resource

// ---- Modules and process information ----------------------------------

// Handle of a module loaded through DosLoadModule in this process.
APIRET DosQueryModuleHandle(PCSZ pszModname, PHMODULE phmod);
// Finds "<name>.DLL" in BEGINLIBPATH, LIBPATH, ENDLIBPATH (in that order);
// never executes anything. Fails with ERROR_MOD_NOT_FOUND and the failing
// name in pszFailName.
APIRET DosLoadModule(PSZ pszFailName, ULONG cbFailName, PCSZ pszModname, PHMODULE phmod);
// Releases one DosLoadModule of the module; the handle goes once every load
// is released.
APIRET DosFreeModule(HMODULE hmod);
// Full OS/2 path of the module's file.
APIRET DosQueryModuleName(HMODULE hmod, ULONG cbName, PCHAR pch);

struct TIB {
  ULONG tib_ordinal;
};
struct PIB {
  ULONG pib_ulpid;
  ULONG pib_ulppid;
  HMODULE pib_hmte;  // the running program's own module
};
typedef TIB* PTIB;
typedef PIB* PPIB;
APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib);

// ---- Resources of a module (the program's own: a bundle behind the executable) ----
// ERROR_INVALID_RESOURCE: the module's bundle is intact and holds no such
// resource. ERROR_CRC: the module file carries no bundle, or its bundle, or
// the resource's bytes, are damaged or cut short. A module file that cannot
// be read gives the code of the read failure.

APIRET DosQueryResourceSize(HMODULE hmod, ULONG idt, ULONG idn, PULONG pulsize);
// Hands out the bytes: in place from a read-only mapping when they are
// stored as they are, otherwise decompressed whole into memory held until
// DosFreeResource.
APIRET DosGetResource(HMODULE hmod, ULONG idt, ULONG idn, PPVOID ppb);
APIRET DosFreeResource(PVOID pb);

// A resource read a piece at a time, decompressed as it goes, so that it
// can be written out in bounded memory. Same codes as above; the stored
// bytes are proved on opening, the resource's own bytes at their end:
// PlatformReadResource sets *pcbRead to 0 once every byte has been given and
// found right, and gives ERROR_CRC when they are not (the bytes given before
// are then worthless). The module stays mapped until the resource is closed.
typedef ULONG HRESOURCE;
APIRET PlatformOpenResource(HMODULE hmod, ULONG idt, ULONG idn, HRESOURCE* phres);
APIRET PlatformReadResource(HRESOURCE hres, PVOID pBuffer, ULONG cbBuffer, PULONG pcbRead);
APIRET PlatformCloseResource(HRESOURCE hres);

// What the file that a patch resource makes will take (its header's
// newSize), for sizing only: from the bundle's table where it carries it,
// otherwise from the patch's first bytes, decoded no further and not
// proved. Same codes as above.
APIRET PlatformQueryPatchNewSize(HMODULE hmod, ULONG idt, ULONG idn, PULONG pulNewSize);

// ---- Date and time ----------------------------------------------------

struct DATETIME {
  UCHAR hours;
  UCHAR minutes;
  UCHAR seconds;
  UCHAR hundredths;
  UCHAR day;
  UCHAR month;
  USHORT year;
  SHORT timezone;
  UCHAR weekday;
};
APIRET DosGetDateTime(DATETIME* pdt);

// ---- Hard errors (no effect on POSIX) ---------------------------------

constexpr ULONG FERR_DISABLEHARDERR = 0;
constexpr ULONG FERR_ENABLEHARDERR = 1;
APIRET DosError(ULONG error);

// ---- File-system information -----------------------------------------

constexpr ULONG FSIL_ALLOC = 1;
struct FSALLOCATE {
  ULONG idFileSystem;
  ULONG cSectorUnit;
  ULONG cUnit;
  ULONG cUnitAvail;
  USHORT cbSector;
};
// ulDrive: 1 = A:, 2 = B:, ... 26 = Z:.
APIRET DosQueryFSInfo(ULONG ulDrive, ULONG ulInfoLevel, PVOID pBuf, ULONG cbBuf);

// ---- Directories ------------------------------------------------------

struct EAOP2;
typedef EAOP2* PEAOP2;
APIRET DosCreateDir(PCSZ pszDirName, PEAOP2 peaop2);
APIRET DosDeleteDir(PCSZ pszDirName);

// ---- File status ------------------------------------------------------

constexpr ULONG FIL_STANDARD = 1;

constexpr ULONG FILE_NORMAL = 0x00;
constexpr ULONG FILE_READONLY = 0x01;
constexpr ULONG FILE_HIDDEN = 0x02;
constexpr ULONG FILE_SYSTEM = 0x04;
constexpr ULONG FILE_DIRECTORY = 0x10;
constexpr ULONG FILE_ARCHIVED = 0x20;

// Packed date and time words as the file system stores them.
struct FDATE {
  USHORT day : 5;
  USHORT month : 4;
  USHORT year : 7;  // years since 1980
};
struct FTIME {
  USHORT twosecs : 5;
  USHORT minutes : 6;
  USHORT hours : 5;
};

struct FILESTATUS3 {
  FDATE fdateCreation;
  FTIME ftimeCreation;
  FDATE fdateLastAccess;
  FTIME ftimeLastAccess;
  FDATE fdateLastWrite;
  FTIME ftimeLastWrite;
  ULONG cbFile;
  ULONG cbFileAlloc;
  ULONG attrFile;
};
static_assert(sizeof(FILESTATUS3) == 24, "FILESTATUS3 is 24 bytes");

APIRET DosQueryPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf);
// Writes only the stamps that differ, in packed form, from the file's own:
// a record read by DosQueryPathInfo and set back leaves the times exactly as
// they were. A zero date and time leave a stamp alone too.
APIRET DosSetPathInfo(PCSZ pszPathName, ULONG ulInfoLevel, PVOID pInfoBuf, ULONG cbInfoBuf, ULONG flOptions);

// ---- Deleting, copying, replacing ------------------------------------

APIRET DosDelete(PCSZ pszFile);

constexpr ULONG DCPY_EXISTING = 1;
// Atomic for the target: temporary file in the target's folder, flushed,
// renamed over the target. The copy carries the source's times and
// attributes; a target that is replaced keeps its permissions, apart from
// the owner's write permission (the read-only attribute). The same holds for
// DosReplaceModule.
APIRET DosCopy(PCSZ pszSrc, PCSZ pszDst, ULONG ulOptions);
// Replaces the file at pszOldModule by the content of pszNewModule, atomically,
// even where DosCopy refuses; keeps the previous file as pszBackupModule when
// one is given.
APIRET DosReplaceModule(PCSZ pszOldModule, PCSZ pszNewModule, PCSZ pszBackupModule);
