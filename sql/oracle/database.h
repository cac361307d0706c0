// The OCI database layer of ora_helper: one operating-system-authenticated
// (or user and password) session on an Oracle instance, statements run on it
// and their rows read column by column, behind the abstract SQL interface of
// sql/database_interface.h.
//
// All OCI calls go through oracle::OracleCallInterface, one virtual operation
// per OCI function taking that function's arguments in its order;
// oracle::OciImpl forwards each to OCI unchanged and is the only code that
// calls the OCI library (EnvCreate's context reaches OCIEnvCreate as the plain
// void * that an Oracle client's header declares, as do the memory
// callbacks). Tests and the stand-in build hand the layer other
// implementations.
//
// CheckOCIStatus turns an OCI return code into a utils::Status: OK for
// OCI_SUCCESS, OCI_SUCCESS_WITH_INFO and an OCI_ERROR whose first diagnostic
// record is Oracle error 1405 (a NULL fetched without an indicator);
// otherwise a GENERIC status "<message> with error code = <code> and error
// message = <description>", logged at ERROR.
//
// OracleDatabase::Open creates the environment, allocates the error, server,
// service-context and session handles, attaches to the server (an empty
// connect string is the local default instance) and begins the session:
// external credentials when user name and password are both empty, database
// credentials otherwise; the mode (default or SYSDBA) goes to OCI unchanged.
// A failed Open destroys everything it created and leaves *database alone.
// The session's handles live in a Connection shared by the database and
// every row cursor it handed out; the last owner ends the session and frees
// the handles (session end, session, service context, server detach and
// server, error, environment; a handle that was never allocated is skipped).
//
// ExecuteStatement runs SELECT (handing out a Rows cursor), ALTER and BEGIN
// (PL/SQL) statements; every other kind is refused after preparing it,
// without executing it. Each query column gets one zeroed fetch buffer for
// the whole query, zeroed again before every fetch, so a NULL value (which OCI
// reports by leaving the buffer alone) reads as the column kind's empty value:
// "" for text, 0 for numbers. Column kinds: NUMBER with a positive scale as a
// double (its scale then reported as 5), other NUMBERs as 64-bit integers,
// character, date and timestamp columns as strings; RAW and the other binary
// types are fetched but not converted, and types without a fetch type (LOBs
// among them) make ExecuteStatement fail.
//
// One thread: nothing here takes a lock; the interface object is shared by
// reference counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifdef VLM_OCI_STANDIN
#include "sql/oracle/oci_standin/oci_standin.h"
#else
#include <oci.h>
#endif

#include "sql/database_interface.h"
#include "utils/status.h"

namespace oracle {

// The eleven arguments of OCIDefineByPos, in its order.
struct DefineByPosParams {
  OCIStmt* stmtp;
  OCIDefine** defnpp;
  OCIError* errhp;
  ub4 position;
  void* valuep;
  sb4 value_sz;
  ub2 dty;
  void* indp;
  ub2* rlenp;
  ub2* rcodep;
  ub4 mode;
};

// The memory callbacks of OCIEnvCreate.
using OciAllocCallback = void* (*)(void* context, size_t size);
using OciReallocCallback = void* (*)(void* context, void* memory, size_t size);
using OciFreeCallback = void (*)(void* context, void* memory);

class OracleCallInterface {
 public:
  virtual ~OracleCallInterface() = default;
  virtual sword ErrorGet(void* handle, ub4 record_number, text* sql_state, sb4* error_code,
                         text* buffer, ub4 buffer_size, ub4 handle_type) = 0;
  virtual sword SessionEnd(OCISvcCtx* service_context, OCIError* error, OCISession* session,
                           ub4 mode) = 0;
  virtual sword HandleFree(void* handle, ub4 handle_type) = 0;
  virtual sword ServerDetach(OCIServer* server, OCIError* error, ub4 mode) = 0;
  virtual sword StmtFetch2(OCIStmt* statement, OCIError* error, ub4 rows, ub2 orientation,
                           sb4 fetch_offset, ub4 mode) = 0;
  virtual sword EnvCreate(OCIEnv** env, ub4 mode, const void* context,
                          OciAllocCallback alloc_callback, OciReallocCallback realloc_callback,
                          OciFreeCallback free_callback, size_t extra_memory_size,
                          void** user_memory) = 0;
  virtual sword HandleAlloc(const void* parent, void** handle, ub4 handle_type,
                            size_t extra_memory_size, void** user_memory) = 0;
  virtual sword ServerAttach(OCIServer* server, OCIError* error, const text* database_link,
                             sb4 link_length, ub4 mode) = 0;
  virtual sword AttrSet(void* target, ub4 target_type, void* value, ub4 size, ub4 attribute,
                        OCIError* error) = 0;
  virtual sword AttrGet(const void* target, ub4 target_type, void* value, ub4* size, ub4 attribute,
                        OCIError* error) = 0;
  virtual sword SessionBegin(OCISvcCtx* service_context, OCIError* error, OCISession* session,
                             ub4 credential_type, ub4 mode) = 0;
  virtual sword StmtPrepare(OCIStmt* statement, OCIError* error, const text* statement_text,
                            ub4 text_length, ub4 language, ub4 mode) = 0;
  virtual sword StmtExecute(OCISvcCtx* service_context, OCIStmt* statement, OCIError* error,
                            ub4 iterations, ub4 row_offset, const OCISnapshot* snapshot_in,
                            OCISnapshot* snapshot_out, ub4 mode) = 0;
  virtual sword ParamGet(const void* handle, ub4 handle_type, OCIError* error, void** descriptor,
                         ub4 position) = 0;
  virtual sword DescriptorFree(void* descriptor, ub4 descriptor_type) = 0;
  virtual sword DefineByPos(const DefineByPosParams& params) = 0;
};

// Forwards every operation to the OCI function of the same name.
class OciImpl : public OracleCallInterface {
 public:
  ~OciImpl() override {}
  sword ErrorGet(void* handle, ub4 record_number, text* sql_state, sb4* error_code, text* buffer,
                 ub4 buffer_size, ub4 handle_type) override;
  sword SessionEnd(OCISvcCtx* service_context, OCIError* error, OCISession* session,
                   ub4 mode) override;
  sword HandleFree(void* handle, ub4 handle_type) override;
  sword ServerDetach(OCIServer* server, OCIError* error, ub4 mode) override;
  sword StmtFetch2(OCIStmt* statement, OCIError* error, ub4 rows, ub2 orientation, sb4 fetch_offset,
                   ub4 mode) override;
  sword EnvCreate(OCIEnv** env, ub4 mode, const void* context, OciAllocCallback alloc_callback,
                  OciReallocCallback realloc_callback, OciFreeCallback free_callback,
                  size_t extra_memory_size, void** user_memory) override;
  sword HandleAlloc(const void* parent, void** handle, ub4 handle_type, size_t extra_memory_size,
                    void** user_memory) override;
  sword ServerAttach(OCIServer* server, OCIError* error, const text* database_link, sb4 link_length,
                     ub4 mode) override;
  sword AttrSet(void* target, ub4 target_type, void* value, ub4 size, ub4 attribute,
                OCIError* error) override;
  sword AttrGet(const void* target, ub4 target_type, void* value, ub4* size, ub4 attribute,
                OCIError* error) override;
  sword SessionBegin(OCISvcCtx* service_context, OCIError* error, OCISession* session,
                     ub4 credential_type, ub4 mode) override;
  sword StmtPrepare(OCIStmt* statement, OCIError* error, const text* statement_text,
                    ub4 text_length, ub4 language, ub4 mode) override;
  sword StmtExecute(OCISvcCtx* service_context, OCIStmt* statement, OCIError* error, ub4 iterations,
                    ub4 row_offset, const OCISnapshot* snapshot_in, OCISnapshot* snapshot_out,
                    ub4 mode) override;
  sword ParamGet(const void* handle, ub4 handle_type, OCIError* error, void** descriptor,
                 ub4 position) override;
  sword DescriptorFree(void* descriptor, ub4 descriptor_type) override;
  sword DefineByPos(const DefineByPosParams& params) override;
};

// User name, password and connect string of a session.
struct Environment {
  Environment(const std::string& username, const std::string& password,
              const std::string& connect_string);
  std::string username;
  std::string password;
  std::string connect_string;
};

// OK, or the GENERIC status described at the top of this file.
utils::Status CheckOCIStatus(OCIError* error, sword status, const std::string& message,
                             std::shared_ptr<OracleCallInterface> oci);

// The kind of a prepared statement; the values are OCI's statement types.
class StatementType {
 public:
  enum Value : ub2 {
    UNKNOWN = 0,
    SELECT = 1,
    UPDATE = 2,
    DELETE = 3,
    INSERT = 4,
    CREATE = 5,
    DROP = 6,
    ALTER = 7,
    BEGIN = 8,
    DECLARE = 9,
  };
  StatementType() = default;
  // Codes 1 to 9 give the kind of that value, any other code UNKNOWN.
  explicit StatementType(ub2 oci_code);
  Value value() const { return value_; }
  std::string ToString() const;

 private:
  Value value_ = UNKNOWN;
};

class OracleDatabase : public sql::Database {
 public:
  // OCI's credential types.
  enum SessionCredType : uint32_t { kCredRdbms = 1, kCredExt = 2 };
  // OCISessionBegin modes, passed to OCI unchanged.
  enum SessionModeType : uint32_t { kModeDefault = 0, kModeSysdba = 2 };

  // The OCI handles of one session; the destructor ends and frees them.
  struct Connection {
    explicit Connection(std::shared_ptr<OracleCallInterface> oci_ref);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    OCIEnv* env = nullptr;
    OCIServer* server = nullptr;
    OCIError* error = nullptr;
    OCISvcCtx* service_context = nullptr;
    OCISession* session = nullptr;
    std::shared_ptr<OracleCallInterface> oci;
  };

  // The statement being run; the destructor frees its handle.
  struct Statement {
    explicit Statement(std::shared_ptr<OracleCallInterface> oci_ref);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    OCIStmt* handle = nullptr;
    StatementType type;
    std::shared_ptr<OracleCallInterface> oci;
  };

  // One select-list column. Copies share the buffer; the cursor that owns
  // the columns frees each buffer once.
  struct ColumnInfo {
    ub2 data_type = 0;
    ub2 define_type = 0;
    ub1 nullable = 0;
    std::string name;
    ub4 name_length = 0;
    ub2 width = 0;
    sb2 precision = 0;
    sb1 scale = 0;
    ub4 position = 0;
    void* buffer = nullptr;
    sb4 buffer_size = 0;
    OCIDefine* define = nullptr;
  };

  // Forward cursor over the rows of an executed query.
  class Rows : public sql::Rows {
   public:
    Rows(std::shared_ptr<Connection> connection_ref, std::unique_ptr<Statement> statement_ref,
         std::vector<ColumnInfo> columns_ref, std::shared_ptr<OracleCallInterface> oci_ref);
    ~Rows() override;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    utils::Status GetColumnProperties(std::vector<sql::ColumnProperties>* properties) override;
    utils::Status Next(bool* done) override;
    utils::Status ColumnValueAt(unsigned int index,
                                std::unique_ptr<sql::ColumnValue>* value) override;

   private:
    std::shared_ptr<Connection> connection;
    std::unique_ptr<Statement> statement;
    std::vector<ColumnInfo> columns;
    std::shared_ptr<OracleCallInterface> oci;
  };

  static utils::Status Open(const Environment& environment, const SessionCredType& cred_type,
                            const SessionModeType& mode, std::shared_ptr<OracleCallInterface> oci,
                            std::unique_ptr<sql::Database>* database);

  ~OracleDatabase() override;

  utils::Status ExecuteStatement(const std::string& statement,
                                 std::unique_ptr<sql::Rows>* rows) override;

 private:
  explicit OracleDatabase(std::shared_ptr<OracleCallInterface> oci_ref);

  utils::Status SetupOCIEnvironment();
  utils::Status AllocateOCIHandles();
  utils::Status AttachOCIServer(const std::string& connect_string);
  utils::Status BeginOCISession(const std::string& username, const std::string& password,
                                SessionCredType cred_type, SessionModeType mode);

  utils::Status PrepareStatement(const std::string& statement_text);
  utils::Status ExecuteStatementAndGetColumnInfos(std::vector<ColumnInfo>* columns);
  utils::Status DefineColumnInfos(std::vector<ColumnInfo>* columns);

  std::shared_ptr<OracleCallInterface> oci;
  std::shared_ptr<Connection> connection;
  std::unique_ptr<Statement> statement;
};

}  // namespace oracle
