// Records and constants that the crash layer reads, declared for 64-bit Linux.
//
// The names and fields are those the crash layer was written against; every
// address and machine word is 64 bits wide here. Nothing beyond the fields the
// crash layer reads is declared.
#ifndef ZDIAG_PLATFORM_WIN_TYPES_H
#define ZDIAG_PLATFORM_WIN_TYPES_H

#include <stddef.h>
#include <stdint.h>

namespace zdiag {

using BOOL = int;
using DWORD = uint32_t;
using DWORD64 = uint64_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using ULONG_PTR = uintptr_t;
using HANDLE = void *;
using HMODULE = void *;
using FARPROC = void (*)();

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
#define ZDIAG_INVALID_HANDLE_VALUE (reinterpret_cast<::zdiag::HANDLE>(~uintptr_t{0}))

// Last-error values the platform layer and the debug-help provider set.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_PARTIAL_COPY = 299;
constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;

// ---- Register context --------------------------------------------------

// The processor's register record, declared in its platform/context_<cpu>.h;
// the rest of the tree reaches it through platform/cpu_context.h.
struct CONTEXT;

// ---- Exceptions --------------------------------------------------------

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;
constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;
constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004;
// An abort() or a signal sent by a process: no processor exception stands
// for it, so it carries a code of the customer range (bit 29 set).
constexpr DWORD EXCEPTION_ABORT = 0xE0000006;
constexpr DWORD EXCEPTION_SIGNAL = 0xE0000007;

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD *ExceptionRecord;
    void *ExceptionAddress;  // the instruction that faulted
    DWORD NumberParameters;
    // For access violations: [0] 0 read, 1 write, 8 execute; [1] the address.
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
    // The Linux signal behind the exception and its si_code.
    int Signal;
    int SignalCode;
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD *ExceptionRecord;
    CONTEXT *ContextRecord;
};

using LPTOP_LEVEL_EXCEPTION_FILTER = long (*)(EXCEPTION_POINTERS *);
constexpr long EXCEPTION_CONTINUE_SEARCH = 0;
constexpr long EXCEPTION_EXECUTE_HANDLER = 1;

// ---- Stack walk ----------------------------------------------------------

enum ADDRESS_MODE { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat };

struct ADDRESS {
    DWORD64 Offset;
    WORD Segment;
    ADDRESS_MODE Mode;
};

struct STACKFRAME {
    ADDRESS AddrPC;      // the frame's instruction
    ADDRESS AddrReturn;  // where the frame returns to; 0 for the outermost
    ADDRESS AddrFrame;   // the frame's canonical frame address
    ADDRESS AddrStack;   // the frame's stack pointer
    void *FuncTableEntry;
    DWORD64 Params[4];
    BOOL Far;
    BOOL Virtual;
    DWORD64 Reserved[3];  // the walker's own
};

// Frame-pointer-omission record of a 32-bit frame; x86-64 frames have none.
struct FPO_DATA {
    DWORD ulOffStart;
    DWORD cbProcSize;
    DWORD cdwLocals;
    WORD cdwParams;
    WORD attributes;
};

// ---- Symbols, lines, modules ------------------------------------------

struct IMAGEHLP_SYMBOL {
    DWORD SizeOfStruct;
    DWORD64 Address;
    DWORD Size;
    DWORD Flags;
    DWORD MaxNameLength;
    char Name[1];
};
// Bytes of an IMAGEHLP_SYMBOL before its name.
constexpr size_t IMAGEHLP_SYMBOL_HEADER = offsetof(IMAGEHLP_SYMBOL, Name);

struct IMAGEHLP_LINE {
    DWORD SizeOfStruct;
    void *Key;
    DWORD LineNumber;
    const char *FileName;
    DWORD64 Address;
};

// What a module's SymType tells of its symbols.
enum SYM_TYPE {
    SymNone = 0,      // stripped: no symbol table at all
    SymCoff = 1,
    SymCv = 2,
    SymPdb = 3,
    SymExport = 4,    // only the dynamic symbol table
    SymDeferred = 5,  // not looked at yet
    SymSym = 6,       // a full symbol table, no DWARF
    SymDwarf = 7,     // a symbol table and DWARF line information
};

struct IMAGEHLP_MODULE {
    DWORD SizeOfStruct;
    DWORD64 BaseOfImage;
    DWORD ImageSize;
    DWORD TimeDateStamp;
    DWORD CheckSum;
    DWORD NumSyms;
    SYM_TYPE SymType;
    char ModuleName[32];
    char ImageName[256];
    char LoadedImageName[256];
};

constexpr DWORD SYMOPT_UNDNAME = 0x00000002;
constexpr DWORD SYMOPT_LOAD_LINES = 0x00000010;
constexpr DWORD UNDNAME_COMPLETE = 0x0000;
constexpr DWORD UNDNAME_NAME_ONLY = 0x1000;

// ---- Module enumeration --------------------------------------------------

constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
constexpr int MAX_MODULE_NAME32 = 255;
constexpr int MAX_PATH = 4096;

struct MODULEENTRY32 {
    DWORD dwSize;
    DWORD th32ModuleID;
    DWORD th32ProcessID;
    DWORD GlblcntUsage;
    DWORD ProccntUsage;
    BYTE *modBaseAddr;
    DWORD modBaseSize;
    HMODULE hModule;
    char szModule[MAX_MODULE_NAME32 + 1];
    char szExePath[MAX_PATH];
};

struct MODULEINFO {
    void *lpBaseOfDll;
    DWORD SizeOfImage;
    void *EntryPoint;
};

}  // namespace zdiag

#endif
