#include "sql/oracle/database.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "utils/log.h"

namespace oracle {

namespace {

// OCI_THREADED with mode bit 8.
constexpr ub4 kEnvironmentMode = OCI_THREADED | 8;
constexpr ub4 kErrorBufferSize = 3072;
constexpr ub4 kPrefetchRows = 10;
constexpr sb4 kDateBufferSize = 128;

utils::Status LoggedError(const std::string& message) {
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

// For the two handle steps whose lines go out without the NDC prefix.
utils::Status PlainLoggedError(const std::string& message) {
  LOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

// Define types whose buffer is read as NUL-terminated text.
bool IsTextType(ub2 type) {
  switch (type) {
    case SQLT_CHR:
    case SQLT_STR:
    case SQLT_VNU:
    case SQLT_LNG:
    case SQLT_VCS:
    case SQLT_DAT:
    case SQLT_LVC:
    case SQLT_AFC:
    case SQLT_AVC:
    case SQLT_VST:
    case SQLT_ODT:
    case SQLT_DATE:
    case SQLT_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

// Sets the column's define type and buffer size from its data type (and, for
// NUMBER, its scale); false for a data type that has no fetch type.
bool ChooseFetchType(OracleDatabase::ColumnInfo* column) {
  const sb4 width = column->width;
  switch (column->data_type) {
    case SQLT_CHR:
    case SQLT_STR:
    case SQLT_VNU:
    case SQLT_LNG:
    case SQLT_VCS:
    case SQLT_AFC:
    case SQLT_AVC:
    case SQLT_VST:
      column->define_type = SQLT_STR;
      column->buffer_size = width + 1;
      return true;
    case SQLT_NUM:
      if (column->scale > 0) {
        column->define_type = SQLT_BDOUBLE;
        column->scale = 5;
      } else {
        column->define_type = SQLT_INT;
      }
      column->buffer_size = 8;
      return true;
    case SQLT_INT:
      column->define_type = SQLT_INT;
      column->buffer_size = 4;
      return true;
    case SQLT_FLT:
      column->define_type = SQLT_FLT;
      column->buffer_size = 4;
      return true;
    case SQLT_DAT:
    case SQLT_ODT:
    case SQLT_DATE:
    case SQLT_TIMESTAMP:
      column->define_type = SQLT_STR;
      column->buffer_size = kDateBufferSize;
      return true;
    case SQLT_VBI:
      column->define_type = SQLT_VBI;
      column->buffer_size = width + 2;
      return true;
    case SQLT_BFLOAT:
      column->define_type = SQLT_BFLOAT;
      column->buffer_size = 4;
      return true;
    case SQLT_BDOUBLE:
      column->define_type = SQLT_BDOUBLE;
      column->buffer_size = 8;
      return true;
    case SQLT_BIN:
    case SQLT_LBI:
      column->define_type = column->data_type;
      column->buffer_size = width;
      return true;
    case SQLT_UIN:
      column->define_type = SQLT_UIN;
      column->buffer_size = 4;
      return true;
    case SQLT_LVC:
    case SQLT_LVB:
      column->define_type = column->data_type;
      column->buffer_size = width + 4;
      return true;
    default:
      return false;
  }
}

template <typename T>
T ReadBuffer(const void* buffer) {
  T value;
  std::memcpy(&value, buffer, sizeof(T));
  return value;
}

}  // namespace

// ---- OciImpl ------------------------------------------------------------------

sword OciImpl::ErrorGet(void* handle, ub4 record_number, text* sql_state, sb4* error_code,
                        text* buffer, ub4 buffer_size, ub4 handle_type) {
  return OCIErrorGet(handle, record_number, sql_state, error_code, buffer, buffer_size,
                     handle_type);
}

sword OciImpl::SessionEnd(OCISvcCtx* service_context, OCIError* error, OCISession* session,
                          ub4 mode) {
  return OCISessionEnd(service_context, error, session, mode);
}

sword OciImpl::HandleFree(void* handle, ub4 handle_type) {
  return OCIHandleFree(handle, handle_type);
}

sword OciImpl::ServerDetach(OCIServer* server, OCIError* error, ub4 mode) {
  return OCIServerDetach(server, error, mode);
}

sword OciImpl::StmtFetch2(OCIStmt* statement, OCIError* error, ub4 rows, ub2 orientation,
                          sb4 fetch_offset, ub4 mode) {
  return OCIStmtFetch2(statement, error, rows, orientation, fetch_offset, mode);
}

sword OciImpl::EnvCreate(OCIEnv** env, ub4 mode, const void* context,
                         OciAllocCallback alloc_callback, OciReallocCallback realloc_callback,
                         OciFreeCallback free_callback, size_t extra_memory_size,
                         void** user_memory) {
  // The client's header takes the context as plain void *; OCI hands it
  // back only to the memory callbacks, which this layer never sets.
  return OCIEnvCreate(env, mode, const_cast<void*>(context), alloc_callback, realloc_callback,
                      free_callback, extra_memory_size, user_memory);
}

sword OciImpl::HandleAlloc(const void* parent, void** handle, ub4 handle_type,
                           size_t extra_memory_size, void** user_memory) {
  return OCIHandleAlloc(parent, handle, handle_type, extra_memory_size, user_memory);
}

sword OciImpl::ServerAttach(OCIServer* server, OCIError* error, const text* database_link,
                            sb4 link_length, ub4 mode) {
  return OCIServerAttach(server, error, database_link, link_length, mode);
}

sword OciImpl::AttrSet(void* target, ub4 target_type, void* value, ub4 size, ub4 attribute,
                       OCIError* error) {
  return OCIAttrSet(target, target_type, value, size, attribute, error);
}

sword OciImpl::AttrGet(const void* target, ub4 target_type, void* value, ub4* size, ub4 attribute,
                       OCIError* error) {
  return OCIAttrGet(target, target_type, value, size, attribute, error);
}

sword OciImpl::SessionBegin(OCISvcCtx* service_context, OCIError* error, OCISession* session,
                            ub4 credential_type, ub4 mode) {
  return OCISessionBegin(service_context, error, session, credential_type, mode);
}

sword OciImpl::StmtPrepare(OCIStmt* statement, OCIError* error, const text* statement_text,
                           ub4 text_length, ub4 language, ub4 mode) {
  return OCIStmtPrepare(statement, error, statement_text, text_length, language, mode);
}

sword OciImpl::StmtExecute(OCISvcCtx* service_context, OCIStmt* statement, OCIError* error,
                           ub4 iterations, ub4 row_offset, const OCISnapshot* snapshot_in,
                           OCISnapshot* snapshot_out, ub4 mode) {
  return OCIStmtExecute(service_context, statement, error, iterations, row_offset, snapshot_in,
                        snapshot_out, mode);
}

sword OciImpl::ParamGet(const void* handle, ub4 handle_type, OCIError* error, void** descriptor,
                        ub4 position) {
  return OCIParamGet(handle, handle_type, error, descriptor, position);
}

sword OciImpl::DescriptorFree(void* descriptor, ub4 descriptor_type) {
  return OCIDescriptorFree(descriptor, descriptor_type);
}

sword OciImpl::DefineByPos(const DefineByPosParams& params) {
  return OCIDefineByPos(params.stmtp, params.defnpp, params.errhp, params.position, params.valuep,
                        params.value_sz, params.dty, params.indp, params.rlenp, params.rcodep,
                        params.mode);
}

// ---- Environment, CheckOCIStatus, StatementType ---------------------------------

Environment::Environment(const std::string& username, const std::string& password,
                         const std::string& connect_string)
    : username(username), password(password), connect_string(connect_string) {}

utils::Status CheckOCIStatus(OCIError* error, sword status, const std::string& message,
                             std::shared_ptr<OracleCallInterface> oci) {
  sb4 code = -1;
  std::string description;
  switch (status) {
    case OCI_SUCCESS:
    case OCI_SUCCESS_WITH_INFO:
      return utils::Status::OK();
    case OCI_ERROR: {
      text buffer[kErrorBufferSize] = {0};
      oci->ErrorGet(error, 1, nullptr, &code, buffer, kErrorBufferSize, OCI_HTYPE_ERROR);
      description.assign(reinterpret_cast<const char*>(buffer),
                         strnlen(reinterpret_cast<const char*>(buffer), kErrorBufferSize));
      if (code == 1405) return utils::Status::OK();
      break;
    }
    case OCI_INVALID_HANDLE:
      description =
          "INVALID_HANDLE : The server called OCI with an invalid handle while accessing the "
          "region database.";
      break;
    case OCI_STILL_EXECUTING:
      description =
          "STILL_EXECUTING : An OCI operation between the server and the database is still in "
          "progress.";
      break;
    case OCI_NEED_DATA:
      description =
          "Need_Data : The server did not provide sufficient data to the OCI interface while "
          "accessing the region database.";
      break;
    default:
      description = "Unknown error while interacting with database.";
      break;
  }
  return LoggedError(message + " with error code = " + std::to_string(code) +
                     " and error message = " + description);
}

StatementType::StatementType(ub2 oci_code)
    : value_(oci_code >= SELECT && oci_code <= DECLARE ? static_cast<Value>(oci_code) : UNKNOWN) {}

std::string StatementType::ToString() const {
  switch (value_) {
    case SELECT:
      return "SELECT";
    case UPDATE:
      return "UPDATE";
    case DELETE:
      return "DELETE";
    case INSERT:
      return "INSERT";
    case CREATE:
      return "CREATE";
    case DROP:
      return "DROP";
    case ALTER:
      return "ALTER";
    case BEGIN:
      return "BEGIN";
    case DECLARE:
      return "DECLARE";
    case UNKNOWN:
      break;
  }
  return "UNKNOWN";
}

// ---- Connection and Statement ---------------------------------------------------

OracleDatabase::Connection::Connection(std::shared_ptr<OracleCallInterface> oci_ref)
    : oci(std::move(oci_ref)) {}

OracleDatabase::Connection::~Connection() {
  if (service_context != nullptr && error != nullptr && session != nullptr) {
    oci->SessionEnd(service_context, error, session, OCI_DEFAULT);
  }
  if (session != nullptr) oci->HandleFree(session, OCI_HTYPE_SESSION);
  if (service_context != nullptr) oci->HandleFree(service_context, OCI_HTYPE_SVCCTX);
  if (server != nullptr) {
    oci->ServerDetach(server, error, OCI_DEFAULT);
    oci->HandleFree(server, OCI_HTYPE_SERVER);
  }
  if (error != nullptr) oci->HandleFree(error, OCI_HTYPE_ERROR);
  if (env != nullptr) oci->HandleFree(env, OCI_HTYPE_ENV);
}

OracleDatabase::Statement::Statement(std::shared_ptr<OracleCallInterface> oci_ref)
    : oci(std::move(oci_ref)) {}

OracleDatabase::Statement::~Statement() {
  if (handle != nullptr) oci->HandleFree(handle, OCI_HTYPE_STMT);
}

// ---- Open and the session steps -------------------------------------------------

OracleDatabase::OracleDatabase(std::shared_ptr<OracleCallInterface> oci_ref)
    : oci(std::move(oci_ref)) {}

OracleDatabase::~OracleDatabase() = default;

utils::Status OracleDatabase::Open(const Environment& environment, const SessionCredType& cred_type,
                                   const SessionModeType& mode,
                                   std::shared_ptr<OracleCallInterface> oci,
                                   std::unique_ptr<sql::Database>* database) {
  std::unique_ptr<OracleDatabase> opened(new OracleDatabase(std::move(oci)));
  opened->connection = std::make_shared<Connection>(opened->oci);
  utils::Status status = opened->SetupOCIEnvironment();
  if (status.ok()) status = opened->AllocateOCIHandles();
  if (status.ok()) status = opened->AttachOCIServer(environment.connect_string);
  if (status.ok()) {
    status = opened->BeginOCISession(environment.username, environment.password, cred_type, mode);
  }
  if (!status.ok()) return status;  // |opened| releases what was created
  *database = std::move(opened);
  return utils::Status::OK();
}

utils::Status OracleDatabase::SetupOCIEnvironment() {
  sword rc = oci->EnvCreate(&connection->env, kEnvironmentMode, nullptr, nullptr, nullptr, nullptr,
                            0, nullptr);
  if (rc != OCI_SUCCESS) return LoggedError("Failed to create environment");
  return utils::Status::OK();
}

utils::Status OracleDatabase::AllocateOCIHandles() {
  void* handle = nullptr;
  if (oci->HandleAlloc(connection->env, &handle, OCI_HTYPE_ERROR, 0, nullptr) != OCI_SUCCESS) {
    return LoggedError("Failed to create error handle");
  }
  connection->error = static_cast<OCIError*>(handle);
  handle = nullptr;
  if (oci->HandleAlloc(connection->env, &handle, OCI_HTYPE_SERVER, 0, nullptr) != OCI_SUCCESS) {
    return LoggedError("Failed to create server handle");
  }
  connection->server = static_cast<OCIServer*>(handle);
  handle = nullptr;
  if (oci->HandleAlloc(connection->env, &handle, OCI_HTYPE_SVCCTX, 0, nullptr) != OCI_SUCCESS) {
    return PlainLoggedError("Failed to create server context handle");
  }
  connection->service_context = static_cast<OCISvcCtx*>(handle);
  handle = nullptr;
  if (oci->HandleAlloc(connection->env, &handle, OCI_HTYPE_SESSION, 0, nullptr) != OCI_SUCCESS) {
    return PlainLoggedError("Failed to create user session handle");
  }
  connection->session = static_cast<OCISession*>(handle);
  return utils::Status::OK();
}

utils::Status OracleDatabase::AttachOCIServer(const std::string& connect_string) {
  const text* link =
      connect_string.empty() ? nullptr : reinterpret_cast<const text*>(connect_string.data());
  sword rc = oci->ServerAttach(connection->server, connection->error, link,
                               static_cast<sb4>(connect_string.size()), OCI_DEFAULT);
  return CheckOCIStatus(connection->error, rc, "Failed server attach OCI call", oci);
}

utils::Status OracleDatabase::BeginOCISession(const std::string& username,
                                              const std::string& password,
                                              SessionCredType /*cred_type*/, SessionModeType mode) {
  Connection& c = *connection;
  utils::Status status = CheckOCIStatus(
      c.error,
      oci->AttrSet(c.service_context, OCI_HTYPE_SVCCTX, c.server, 0, OCI_ATTR_SERVER, c.error),
      "Failed to set server attribute in the context handle", oci);
  if (!status.ok()) return status;

  // The credential type follows from the two strings alone.
  ub4 credential_type;
  if (username.empty() && password.empty()) {
    status = CheckOCIStatus(
        c.error, oci->AttrSet(c.session, OCI_HTYPE_SESSION, nullptr, 0, OCI_ATTR_USERNAME, c.error),
        "Failed to set username", oci);
    if (!status.ok()) return status;
    status = CheckOCIStatus(
        c.error, oci->AttrSet(c.session, OCI_HTYPE_SESSION, nullptr, 0, OCI_ATTR_PASSWORD, c.error),
        "Failed to set password", oci);
    if (!status.ok()) return status;
    credential_type = OCI_CRED_EXT;
  } else {
    status = CheckOCIStatus(
        c.error,
        oci->AttrSet(c.session, OCI_HTYPE_SESSION, const_cast<char*>(username.data()),
                     static_cast<ub4>(username.size()), OCI_ATTR_USERNAME, c.error),
        "Failed to set username", oci);
    if (!status.ok()) return status;
    status = CheckOCIStatus(
        c.error,
        oci->AttrSet(c.session, OCI_HTYPE_SESSION, const_cast<char*>(password.data()),
                     static_cast<ub4>(password.size()), OCI_ATTR_PASSWORD, c.error),
        "Failed to set password", oci);
    if (!status.ok()) return status;
    credential_type = OCI_CRED_RDBMS;
  }

  status = CheckOCIStatus(
      c.error, oci->SessionBegin(c.service_context, c.error, c.session, credential_type, mode),
      "Failed to begin session", oci);
  if (!status.ok()) return status;
  return CheckOCIStatus(
      c.error,
      oci->AttrSet(c.service_context, OCI_HTYPE_SVCCTX, c.session, 0, OCI_ATTR_SESSION, c.error),
      "Failed to set session context", oci);
}

// ---- Statements -----------------------------------------------------------------

utils::Status OracleDatabase::ExecuteStatement(const std::string& statement_text,
                                               std::unique_ptr<sql::Rows>* rows) {
  statement = std::make_unique<Statement>(oci);
  utils::Status status = PrepareStatement(statement_text);
  if (!status.ok()) return status;
  std::vector<ColumnInfo> columns;
  status = ExecuteStatementAndGetColumnInfos(&columns);
  if (!status.ok()) return status;
  CLOG(INFO) << "Executing statement of type: " << statement->type.ToString();
  if (statement->type.value() != StatementType::SELECT) return utils::Status::OK();

  status = DefineColumnInfos(&columns);
  if (!status.ok()) {
    // No cursor takes the buffers over.
    for (ColumnInfo& column : columns) {
      std::free(column.buffer);
      column.buffer = nullptr;
    }
    return status;
  }
  *rows = std::make_unique<Rows>(connection, std::move(statement), std::move(columns), oci);
  return utils::Status::OK();
}

utils::Status OracleDatabase::PrepareStatement(const std::string& statement_text) {
  void* handle = nullptr;
  sword rc = oci->HandleAlloc(connection->env, &handle, OCI_HTYPE_STMT, 0, nullptr);
  if (rc != OCI_SUCCESS) {
    return LoggedError("Failed to allocate statement handle, return code = " + std::to_string(rc));
  }
  statement->handle = static_cast<OCIStmt*>(handle);
  OCIError* error = connection->error;

  rc = oci->StmtPrepare(statement->handle, error,
                        reinterpret_cast<const text*>(statement_text.data()),
                        static_cast<ub4>(statement_text.size()), OCI_NTV_SYNTAX, OCI_DEFAULT);
  utils::Status status = CheckOCIStatus(error, rc, "Failed to prepare statement", oci);
  if (!status.ok()) return status;

  ub2 type_code = 0;
  rc = oci->AttrGet(statement->handle, OCI_HTYPE_STMT, &type_code, nullptr, OCI_ATTR_STMT_TYPE,
                    error);
  status = CheckOCIStatus(error, rc, "Failed to get statement type", oci);
  if (!status.ok()) return status;
  statement->type = StatementType(type_code);

  ub4 prefetch = kPrefetchRows;
  rc = oci->AttrSet(statement->handle, OCI_HTYPE_STMT, &prefetch, sizeof(prefetch),
                    OCI_ATTR_PREFETCH_ROWS, error);
  return CheckOCIStatus(error, rc, "Failed to set row prefetch attribute in the statement handle",
                        oci);
}

utils::Status OracleDatabase::ExecuteStatementAndGetColumnInfos(std::vector<ColumnInfo>* columns) {
  ub4 iterations;
  switch (statement->type.value()) {
    case StatementType::SELECT:
      iterations = 0;
      break;
    case StatementType::ALTER:
    case StatementType::BEGIN:
      iterations = 1;
      break;
    default:
      return utils::Status::FromGenericExcepshun("Statement type " + statement->type.ToString() +
                                                 " is currently not supported");
  }
  OCIError* error = connection->error;
  OCIStmt* handle = statement->handle;
  sword rc = oci->StmtExecute(connection->service_context, handle, error, iterations, 0, nullptr,
                              nullptr, OCI_DEFAULT);
  utils::Status status = CheckOCIStatus(error, rc, "Failed to execute statement", oci);
  if (!status.ok()) return status;
  if (statement->type.value() != StatementType::SELECT) return utils::Status::OK();

  ub4 count = 0;
  rc = oci->AttrGet(handle, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_PARAM_COUNT, error);
  status = CheckOCIStatus(error, rc, "Failed to get query parameter count", oci);
  if (!status.ok()) return status;

  for (ub4 position = 1; position <= count; ++position) {
    void* descriptor = nullptr;
    rc = oci->ParamGet(handle, OCI_HTYPE_STMT, error, &descriptor, position);
    status = CheckOCIStatus(error, rc, "Failed to get query parameter descriptor", oci);
    if (!status.ok()) return status;

    ColumnInfo column;
    rc = oci->AttrGet(descriptor, OCI_DTYPE_PARAM, &column.data_type, nullptr, OCI_ATTR_DATA_TYPE,
                      error);
    status = CheckOCIStatus(error, rc, "Failed to get datatype attribute", oci);
    if (!status.ok()) return status;

    text* name = nullptr;
    ub4 name_length = 0;
    rc = oci->AttrGet(descriptor, OCI_DTYPE_PARAM, &name, &name_length, OCI_ATTR_NAME, error);
    status = CheckOCIStatus(error, rc, "Failed to get column name attribute", oci);
    if (!status.ok()) return status;
    if (name != nullptr) column.name.assign(reinterpret_cast<const char*>(name), name_length);
    column.name_length = name_length;

    rc = oci->AttrGet(descriptor, OCI_DTYPE_PARAM, &column.width, nullptr, OCI_ATTR_DATA_SIZE,
                      error);
    status = CheckOCIStatus(error, rc, "Failed to get column width attribute", oci);
    if (!status.ok()) return status;

    rc = oci->AttrGet(descriptor, OCI_DTYPE_PARAM, &column.nullable, nullptr, OCI_ATTR_IS_NULL,
                      error);
    status = CheckOCIStatus(error, rc, "Failed to get column nullable attribute", oci);
    if (!status.ok()) return status;

    rc = oci->AttrGet(descriptor, OCI_DTYPE_PARAM, &column.precision, nullptr, OCI_ATTR_PRECISION,
                      error);
    status = CheckOCIStatus(error, rc, "Failed to get column precision attribute", oci);
    if (!status.ok()) return status;

    rc = oci->AttrGet(descriptor, OCI_DTYPE_PARAM, &column.scale, nullptr, OCI_ATTR_SCALE, error);
    status = CheckOCIStatus(error, rc, "Failed to get column scale attribute", oci);
    if (!status.ok()) return status;

    column.position = position;
    columns->push_back(std::move(column));
    oci->DescriptorFree(descriptor, OCI_DTYPE_PARAM);
  }
  return utils::Status::OK();
}

utils::Status OracleDatabase::DefineColumnInfos(std::vector<ColumnInfo>* columns) {
  for (ColumnInfo& column : *columns) {
    if (!ChooseFetchType(&column)) {
      return LoggedError("Datatype with code " + std::to_string(column.data_type) +
                         " for Column name " + column.name + " is not supported.");
    }
    // Zeroed, so that a NULL on the first row reads as the empty value.
    column.buffer = std::calloc(static_cast<size_t>(column.buffer_size), 1);
    DefineByPosParams params{
        statement->handle,  &column.define,     connection->error, column.position, column.buffer,
        column.buffer_size, column.define_type, nullptr,           nullptr,         nullptr,
        OCI_DEFAULT};
    utils::Status status =
        CheckOCIStatus(connection->error, oci->DefineByPos(params), "Failed to define column", oci);
    if (!status.ok()) return status;
  }
  return utils::Status::OK();
}

// ---- Rows -----------------------------------------------------------------------

OracleDatabase::Rows::Rows(std::shared_ptr<Connection> connection_ref,
                           std::unique_ptr<Statement> statement_ref,
                           std::vector<ColumnInfo> columns_ref,
                           std::shared_ptr<OracleCallInterface> oci_ref)
    : connection(std::move(connection_ref)),
      statement(std::move(statement_ref)),
      columns(std::move(columns_ref)),
      oci(std::move(oci_ref)) {}

OracleDatabase::Rows::~Rows() {
  for (ColumnInfo& column : columns) {
    std::free(column.buffer);
    column.buffer = nullptr;
  }
  // The members then go in reverse order: oci, columns, statement (freeing
  // the statement handle), connection (ending the session if last).
}

utils::Status OracleDatabase::Rows::Next(bool* done) {
  // A NULL value leaves its buffer as it is; start every row from zero so it
  // reads as empty rather than as the previous row's value.
  for (ColumnInfo& column : columns) {
    if (column.buffer != nullptr) std::memset(column.buffer, 0, column.buffer_size);
  }
  sword rc =
      oci->StmtFetch2(statement->handle, connection->error, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
  if (rc == OCI_NO_DATA) {
    *done = true;
    return utils::Status::OK();
  }
  utils::Status status = CheckOCIStatus(connection->error, rc, "Failed to fetch query result", oci);
  *done = !status.ok();
  return status;
}

utils::Status OracleDatabase::Rows::ColumnValueAt(unsigned int index,
                                                  std::unique_ptr<sql::ColumnValue>* value) {
  if (index >= columns.size()) {
    return LoggedError("Column index = " + std::to_string(index) +
                       " is out of range, the row has " + std::to_string(columns.size()) +
                       " columns");
  }
  const ColumnInfo& column = columns[index];
  try {
    std::unique_ptr<sql::ColumnValue> result;
    switch (column.define_type) {
      case SQLT_INT:
        if (column.data_type == SQLT_NUM) {
          result = std::make_unique<sql::ColumnValue>(ReadBuffer<int64_t>(column.buffer));
        } else {
          result = std::make_unique<sql::ColumnValue>(ReadBuffer<int32_t>(column.buffer));
        }
        break;
      case SQLT_FLT:
      case SQLT_BFLOAT:
        result = std::make_unique<sql::ColumnValue>(ReadBuffer<float>(column.buffer));
        break;
      case SQLT_BDOUBLE:
        result = std::make_unique<sql::ColumnValue>(ReadBuffer<double>(column.buffer));
        break;
      default:
        if (!IsTextType(column.define_type)) {
          return LoggedError("Fetching value of datatype with code " +
                             std::to_string(column.define_type) + " for Column name " +
                             column.name + " is not supported.");
        }
        {
          const char* bytes = static_cast<const char*>(column.buffer);
          size_t size = column.buffer_size > 0 ? static_cast<size_t>(column.buffer_size) : 0;
          result = std::make_unique<sql::ColumnValue>(
              std::string(bytes, bytes == nullptr ? 0 : strnlen(bytes, size)));
        }
        break;
    }
    *value = std::move(result);
  } catch (const std::exception& e) {
    return LoggedError("Failed to get column value at index = " + std::to_string(index) +
                       "with message = " + e.what());
  }
  return utils::Status::OK();
}

utils::Status OracleDatabase::Rows::GetColumnProperties(
    std::vector<sql::ColumnProperties>* properties) {
  for (const ColumnInfo& column : columns) {
    sql::ColumnProperties p;
    p.name = column.name;
    p.length = column.buffer_size;
    p.scale = column.scale;
    p.precision = column.precision;
    p.nullable = column.nullable != 0;
    properties->push_back(std::move(p));
  }
  return utils::Status::OK();
}

}  // namespace oracle
