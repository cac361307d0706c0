// A stand-in for the Oracle Call Interface: the types, the constants and the
// sixteen C functions that the OCI database layer (sql/oracle/database.h)
// calls, served by libvlm_oci_standin.so instead of a database. It is what
// the suite builds and tests against when no Oracle client library is
// configured (CMake option VLM_ORACLE_OCI_STANDIN, on by default); with the
// option off the layer includes the client's <oci.h> and links libclntsh.
//
// The functions are declared as an Oracle client's own header declares them,
// which in places differs from the syntax boxes of OCI's programmer's guide:
// OCIEnvCreate takes its memory-callback context as plain void * (the guide
// prints const void *), and the handle type and extra-memory size of
// OCIHandleAlloc, OCIHandleFree and OCIDescriptorFree are const values. Code
// that compiles against this header therefore compiles against a client's;
// passing a const context to OCIEnvCreate fails here as it fails there.
//
// The return codes, modes, credential, handle, descriptor, attribute,
// statement and data type constants have OCI's numbers; the handle type of
// define handles, which the layer never names by number, has a value of this
// header's own.
//
// Behaviour
// ---------
// OCIEnvCreate reads the fixture file named by VLM_OCI_STANDIN_FIXTURE (no
// variable: the one at fixture.h's kFixedFixturePath when there is one, else
// an empty fixture) and opens the record file named by
// VLM_OCI_STANDIN_RECORD (no variable: nothing is recorded). Each environment
// keeps its fixture and its own per-function call counters, so a process may
// run one environment after another with different fixtures. A fixture that
// cannot be read or parsed makes OCIEnvCreate return OCI_ERROR.
//
// Statements are looked up by their normalised text: runs of white space
// (blank, tab, CR, LF) become one blank and leading and trailing white space
// is dropped; case is kept. OCIStmtPrepare sets the statement type from the
// fixture entry's "type" or, without one, from the first word of the text
// (SELECT or WITH 1, UPDATE 2, DELETE 3, INSERT 4, CREATE 5, DROP 6, ALTER 7,
// BEGIN 8, DECLARE 9, anything else 0; case-insensitive). OCIStmtExecute
// answers from the entry: its "error" (returned as OCI_ERROR), or success with
// its columns and rows; a text without an entry fails with ORA-00942.
// OCIStmtFetch2 hands out one row per call and OCI_NO_DATA after the last.
// A JSON null is a NULL value: the fetch leaves that column's buffer untouched
// (the other columns are filled) and returns OCI_ERROR with error 1405, as OCI
// does for a column defined without an indicator variable.
//
// Fetch conversions by define type: SQLT_STR writes the value's text with a
// terminating NUL (cut to the buffer, then OCI_SUCCESS_WITH_INFO); SQLT_INT
// and SQLT_UIN write an integer of the buffer's size (1, 2, 4 or 8 bytes);
// SQLT_FLT, SQLT_BFLOAT and SQLT_BDOUBLE a float (4 bytes) or double
// (8 bytes); SQLT_BIN and SQLT_LBI the value's bytes (a JSON string of hex
// digits), SQLT_VBI the same after a 2-byte length, SQLT_LVB and SQLT_LVC
// after a 4-byte length. Numbers are given as JSON numbers, texts (dates
// included, in their final text form) as JSON strings.
//
// OCISessionBegin grants or refuses the login by the fixture's "logins": the
// login name is the effective operating-system user for OCI_CRED_EXT and the
// OCI_ATTR_USERNAME value for OCI_CRED_RDBMS. A name without an entry fails
// with ORA-01017, a name whose entry lacks the mode with ORA-01031. Without
// "logins" every login is granted.
//
// Faults: each entry of "faults" names a function ("call", e.g.
// "OCIStmtFetch2") and optionally which of its calls in the environment it
// hits ("nth", from 1; absent: every call). A hit first sleeps "sleep_ms"
// milliseconds, then aborts the process when "abort" is true, then, when
// "return" is given, stores "code" and "message" (if given) in the call's
// error handle and returns "return" without doing the call's work. An entry
// may give only a sleep. Faults of OCIEnvCreate apply to every environment
// created while the fixture holds them.
//
// Record: one line per event, appended with one write each:
//   call <function> <arguments>      every call of the sixteen functions,
//                                    e.g. "call OCIHandleFree type=9"
//   session <pairs>                  a granted login: user=, cred=, mode=,
//                                    uid=, euid=, gid=, egid=, groups= (comma
//                                    separated), and ORACLE_SID=, ORACLE_HOME=,
//                                    ORA_SDTZ= for those that are set
//   prepare <normalised text>
//   execute iters=<n> <normalised text>
//
// Fixture (JSON):
//   {
//     "logins": [ {"user": "vlmoracle", "modes": [0, 2]} ],
//     "statements": [
//       {"sql": "SELECT NAME, DBID FROM V$DATABASE",
//        "columns": [ {"name": "NAME", "type": 1, "size": 9, "precision": 0,
//                      "scale": 0, "nullable": true}, ... ],
//        "rows": [ ["ORCL", 1234], ["TEST", null] ]},
//       {"sql": "ALTER SYSTEM ARCHIVE LOG CURRENT", "type": 7},
//       {"sql": "SELECT X FROM T", "error": {"code": 1031,
//                                           "message": "ORA-01031: ..."}}
//     ],
//     "faults": [ {"call": "OCIServerAttach", "nth": 1, "return": -2} ]
//   }
// Column fields default to: type 1, size 0, precision 0, scale 0, nullable
// false. An error message defaults to a text for the common codes (942,
// 1017, 1031, 1405) and "ORA-<code>" otherwise.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef signed int sword;
typedef unsigned int ub4;
typedef signed int sb4;
typedef unsigned short ub2;
typedef signed short sb2;
typedef unsigned char ub1;
typedef signed char sb1;
typedef unsigned char OraText;
typedef OraText text;

typedef struct OCIEnv OCIEnv;
typedef struct OCIError OCIError;
typedef struct OCIServer OCIServer;
typedef struct OCISvcCtx OCISvcCtx;
typedef struct OCISession OCISession;
typedef struct OCIStmt OCIStmt;
typedef struct OCIDefine OCIDefine;
typedef struct OCISnapshot OCISnapshot;

// Return codes.
#define OCI_SUCCESS 0
#define OCI_SUCCESS_WITH_INFO 1
#define OCI_ERROR (-1)
#define OCI_INVALID_HANDLE (-2)
#define OCI_NEED_DATA 99
#define OCI_NO_DATA 100
#define OCI_STILL_EXECUTING (-3123)

// Modes.
#define OCI_DEFAULT 0
#define OCI_THREADED 1
#define OCI_SYSDBA 2

// Credential types.
#define OCI_CRED_RDBMS 1
#define OCI_CRED_EXT 2

// Handle and descriptor types.
#define OCI_HTYPE_ENV 1
#define OCI_HTYPE_ERROR 2
#define OCI_HTYPE_SVCCTX 3
#define OCI_HTYPE_STMT 4
#define OCI_HTYPE_SERVER 8
#define OCI_HTYPE_SESSION 9
#define OCI_HTYPE_DEFINE 1001
#define OCI_DTYPE_PARAM 53

// Attributes.
#define OCI_ATTR_DATA_SIZE 1
#define OCI_ATTR_DATA_TYPE 2
#define OCI_ATTR_NAME 4
#define OCI_ATTR_PRECISION 5
#define OCI_ATTR_SCALE 6
#define OCI_ATTR_IS_NULL 7
#define OCI_ATTR_SERVER 6
#define OCI_ATTR_SESSION 7
#define OCI_ATTR_PREFETCH_ROWS 11
#define OCI_ATTR_PARAM_COUNT 18
#define OCI_ATTR_USERNAME 22
#define OCI_ATTR_PASSWORD 23
#define OCI_ATTR_STMT_TYPE 24

// Statement types.
#define OCI_STMT_SELECT 1
#define OCI_STMT_UPDATE 2
#define OCI_STMT_DELETE 3
#define OCI_STMT_INSERT 4
#define OCI_STMT_CREATE 5
#define OCI_STMT_DROP 6
#define OCI_STMT_ALTER 7
#define OCI_STMT_BEGIN 8
#define OCI_STMT_DECLARE 9

// Statement syntax and fetch orientation.
#define OCI_NTV_SYNTAX 1
#define OCI_FETCH_NEXT 2

// External data types.
#define SQLT_CHR 1
#define SQLT_NUM 2
#define SQLT_INT 3
#define SQLT_FLT 4
#define SQLT_STR 5
#define SQLT_VNU 6
#define SQLT_LNG 8
#define SQLT_VCS 9
#define SQLT_DAT 12
#define SQLT_VBI 15
#define SQLT_BFLOAT 21
#define SQLT_BDOUBLE 22
#define SQLT_BIN 23
#define SQLT_LBI 24
#define SQLT_UIN 68
#define SQLT_LVC 94
#define SQLT_LVB 95
#define SQLT_AFC 96
#define SQLT_AVC 97
#define SQLT_BLOB 113
#define SQLT_VST 155
#define SQLT_ODT 156
#define SQLT_DATE 184
#define SQLT_TIMESTAMP 187

sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                  ub4 bufsiz, ub4 type);
sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode);
sword OCIHandleFree(void* hndlp, const ub4 type);
sword OCIServerDetach(OCIServer* srvhp, OCIError* errhp, ub4 mode);
sword OCIStmtFetch2(OCIStmt* stmtp, OCIError* errhp, ub4 nrows, ub2 orientation, sb4 scrollOffset,
                    ub4 mode);
sword OCIEnvCreate(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void* ctxp, size_t size),
                   void* (*ralocfp)(void* ctxp, void* memptr, size_t newsize),
                   void (*mfreefp)(void* ctxp, void* memptr), size_t xtramem_sz, void** usrmempp);
sword OCIHandleAlloc(const void* parenth, void** hndlpp, const ub4 type, const size_t xtramem_sz,
                     void** usrmempp);
sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp, const OraText* dblink, sb4 dblink_len,
                      ub4 mode);
sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                 OCIError* errhp);
sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype,
                 OCIError* errhp);
sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 credt, ub4 mode);
sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt, ub4 stmt_len,
                     ub4 language, ub4 mode);
sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4 rowoff,
                     const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode);
sword OCIParamGet(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp, ub4 pos);
sword OCIDescriptorFree(void* descp, const ub4 type);
sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnp, OCIError* errhp, ub4 position,
                     void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* rlenp, ub2* rcodep,
                     ub4 mode);

#ifdef __cplusplus
}
#endif
