#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets.

make_seeds.py OUT_DIR PY_DIR: PY_DIR holds the Python modules generated from
idl/ (build/<dir>/idl/py). For every method of each service one call message
under the service's multiplexed name, its request a default record, and one
call that announces a list (or set or map) of 16,000,000 elements and ends
right after saying so (a reader that sizes memory from the count then fails
the target's memory limit); for the
ingest target a few calls of a redirected process with no node replies; for
the fingerprint reader a complete and an incomplete file; for the targets
that read files and channels (hana_backint's input and parameter files, the
legacy metadata file, the Oracle result records, the watcher's command, the
exec daemon's messages) a few well-formed inputs and a few broken ones.
"""
import importlib
import os
import struct
import sys

SERVICES = [
    ("backup_agent", "backup_agent", "BackupAgent"),
    ("backup_agent_fileset", "backup_agent_fileset", "BackupAgentFileset"),
    ("backup_agent_oracle", "backup_agent_oracle", "BackupAgentOracle"),
    ("backup_agent_saphana", "backup_agent_saphana", "BackupAgentSaphana"),
    ("backup_agent_db2", "backup_agent_db2", "BackupAgentDb2"),
    ("backup_agent_mssql", "backup_agent_mssql_service", "BackupAgentMssql"),
]
# Services their program serves alone: calls carry the bare method name.
PLAIN_SERVICES = [
    ("bootstrap_service", "bootstrap", "BootstrapService"),
]


def call_message(name, args, seqid):
    from thrift.protocol import TBinaryProtocol
    from thrift.Thrift import TMessageType
    from thrift.transport import TTransport

    buf = TTransport.TMemoryBuffer()
    prot = TBinaryProtocol.TBinaryProtocol(buf)
    prot.writeMessageBegin(name, TMessageType.CALL, seqid)
    args.write(prot)
    prot.writeMessageEnd()
    return buf.getvalue()


def default_args(args_class):
    from thrift.Thrift import TType

    args = args_class()
    for spec in args_class.thrift_spec or ():
        if spec and spec[1] == TType.STRUCT:
            setattr(args, spec[2], spec[3][0]())
    return args


def first_container(args_class):
    """Field path (id, type, type arguments) from the arguments to the shallowest
    list, set or map, or None."""
    from thrift.Thrift import TType

    queue = [(args_class, [])]
    seen = set()
    while queue:
        cls, path = queue.pop(0)
        if cls in seen:
            continue
        seen.add(cls)
        fields = [f for f in (cls.thrift_spec or ()) if f]
        for f in fields:
            if f[1] in (TType.LIST, TType.SET, TType.MAP):
                return path + [(f[0], f[1], f[3])]
        for f in fields:
            if f[1] == TType.STRUCT:
                queue.append((f[3][0], path + [(f[0], f[1], f[3])]))
    return None


def large_container_call(name, path, count=16000000):
    from thrift.Thrift import TType

    data = name.encode()
    out = struct.pack(">Ii", 0x80010001, len(data)) + data + struct.pack(">i", 1)
    for fid, ttype, targs in path:
        out += struct.pack(">bh", ttype, fid)
        if ttype in (TType.LIST, TType.SET):
            out += struct.pack(">bi", targs[0], count)
        elif ttype == TType.MAP:
            out += struct.pack(">bbi", targs[0], targs[2], count)
    return out


def write(dir_name, file_name, data):
    os.makedirs(dir_name, exist_ok=True)
    with open(os.path.join(dir_name, file_name), "wb") as f:
        f.write(data)


def service_seeds(out, py_dir):
    sys.path.insert(0, py_dir)
    for target, module, service in SERVICES + PLAIN_SERVICES:
        prefix = "" if (target, module, service) in PLAIN_SERVICES else service + ":"
        mod = importlib.import_module("%s.%s" % (module, service))
        methods = sorted(n[: -len("_args")] for n in dir(mod) if n.endswith("_args"))
        d = os.path.join(out, target)
        messages = []
        for i, m in enumerate(methods):
            msg = call_message(prefix + m, default_args(getattr(mod, m + "_args")), i)
            messages.append(msg)
            write(d, m, msg)
        write(d, "three_calls", b"".join(messages[:3]))
        for m in methods:
            path = first_container(getattr(mod, m + "_args"))
            if path is not None:
                write(d, "large_container_" + m, large_container_call(prefix + m, path))
                break


def ingest_seeds(out):
    d = os.path.join(out, "ingest")
    path = b"/data/file"
    open_call = bytes([0]) + struct.pack("=Iii", len(path), 0o2, 0o644) + path
    read_call = bytes([5]) + struct.pack("=iqq", 3, 0, 4096)
    write_call = bytes([6]) + struct.pack("=iqq", 3, 0, 4) + b"abcd"
    stat_call = bytes([8]) + struct.pack("=I", len(path)) + path
    for name, calls in [("open", open_call), ("read", read_call), ("write", write_call),
                        ("stat", stat_call), ("all", open_call + read_call + write_call + stat_call)]:
        write(d, name, struct.pack("<H", len(calls)) + calls)


def fingerprint_seeds(out):
    d = os.path.join(out, "fingerprint_reader")
    header = struct.pack("<II", 1, 4096)
    prints = bytes(range(20)) + bytes(20)
    footer = struct.pack("<I", 0xDEADDEAD) + struct.pack(">Q", 8000)
    write(d, "complete", header + prints + footer)
    write(d, "incomplete", header + prints)


def text_seeds(out, target, seeds):
    for name, text in seeds.items():
        write(os.path.join(out, target), name, text.encode() if isinstance(text, str) else text)


def backint_seeds(out):
    # A byte choosing the function (backup, restore, inquire, delete), then
    # the file; every file is tried with each function.
    inputs = {
        "backup": '#SOFTWAREID "backint 1.06" "HANA HDB server 2.00"\n'
                  '#PIPE "/usr/sap/HXE/SYS/global/hdb/backint/COMPLETE_DATA_BACKUP_databackup_0_1"\n'
                  '#FILE /hana/log/log_backup_0_0_0_0.1\n',
        "restore": '#NULL "/usr/sap/HXE/backint/4711:::databackup_0_1" "/tmp/dest"\n'
                   '#EBID "4711" "/usr/sap/HXE/backint/log_backup_1" \n',
        "inquire": '#NULL\n#NULL "/usr/sap/a b"\n#EBID "4711" "/usr/sap/\\"quoted\\""\n',
        "delete": '#EBID "4711" "/usr/sap/HXE/data"\n#EBID 12 /x\n',
        "tooloption": '#TOOLOPTION "x"\n\n   \n#PIPE\n"unclosed\n',
        "malformed": '#PIPE "/hana/nonexist databackup_0_1\n#EBID "4711" x"y "/hana/databackup_0_1"\n'
                     '#NULL "/hana/data\0backup_0_1"\n',
    }
    text_seeds(out, "hana_backint_input", {
        "%s_%d" % (name, function): bytes([function]) + text.encode()
        for name, text in inputs.items() for function in range(4)})
    text_seeds(out, "hana_backint_params", {
        "full": "[trilio]\ndb_id = DB\nsid = HXE\nnode_ips = 10.0.0.1,10.0.0.2\n"
                "kv_snapshot_port = 10007\nmax_num_workers = 8\nbackup_chunk_size = 2097152\n"
                "restore_chunk_size = 2097152\nmax_api_attempts = 5\nbackoff_min_ms = 1000\n"
                "backoff_max_ms = 10000\nmax_flow_attempts = 3\nthrift_conn_timeout_s = 10\n"
                "thrift_socket_send_timeout_s = 60\nthrift_socket_recv_timeout_s = 60\n"
                "thrift_socket_max_recv_timeout_s = 600\nmax_client_creation_attempts = 3\n"
                "ssl_priv_key_path = /etc/key.pem\nssl_pub_key_path = /etc/cert.pem\n"
                "backup_id_delimiter = :::\nport = 30013\n",
        "system_copy": "[main]\ndb_id=DB\nsid=HXE\nnode_ips=127.0.0.1\n"
                       "[system_copy_restore]\ndb_id=SRC\ninstance_name=HDB\ndb_name=SRC\n"
                       "instance_number=00\n",
        "bad_numbers": "[x]\ndb_id=a\nsid=b\nnode_ips=,\nmax_num_workers=99999999999\n"
                       "backup_chunk_size=-1\nkv_snapshot_port=0x10\n",
        "three_sections": "[a]\n[b]\n[c]\n; comment\nkey\n",
    })


def legacy_metadata_seeds(out):
    entry = ('"BID1":{"time":1700000000000000,"snapshot_id":"snap-1","files":'
             '{"/hana/data/f1":{"is_file":true,"channel_num":2},"/hana/data/p":false}},')
    text_seeds(out, "legacy_metadata", {
        "one": entry,
        "two": entry + '"BID2":{"time":5,"snapshot_id":"s","files":{"/hana/data/f1":'
                       '{"is_file":false,"channel_num":-1}}},"snapshot_time":17,',
        "blank": " \n\t",
        "odd": '"B":{"time":"x","files":[]},"C":{"files":{"a":7}},"D":3,',
        "broken": entry[:-20],
        "deep": "[" * 300,
        # Reads as -inf, which the writer cannot write back.
        "out_of_range": '"Bim":-922377580816999E300',
    })


def legacy_backint_seeds(out):
    # A byte choosing the function (backup, restore, inquire, delete), then
    # the input file; every file is tried with each function.
    inputs = {
        "backup": '#SOFTWAREID "backint 1.06" "HANA HDB server 2.00"\n'
                  '#PIPE "/usr/sap/HXE/SYS/global/hdb/backint/HXE/COMPLETE_DATA_BACKUP_databackup_0_1"\n'
                  '#FILE "/hana/log/HXE/log_backup_0_0_0_0.1"\n',
        "restore": '#NULL "/usr/sap/HXE/backint/HXE/databackup_0_1" "/tmp/dest"\n'
                   '#EBID "1700000000" "/usr/sap/HXE/backint/HXE/log_backup_1" "/tmp/d2"\n',
        "inquire": '#NULL\n#NULL "/usr/sap/HXE/a b"\n#EBID "1700000000" "/usr/sap/\\"q\\""\n',
        "delete": '#EBID "1700000000" "/usr/sap/HXE/data/HXE/x"\n#EBID 12 /x/../y\n',
        "odd": '#PIPE\n\n   \n"unclosed\n#EBID "a/b" "/HXE/"\n',
        "malformed": '#PIPE "/hana/HXE/nonexist databackup_0_1\n#EBID "1700000000" x"y "/hana/HXE/a"\n'
                     '#NULL "/hana/HXE/data\0backup_0_1"\n',
    }
    text_seeds(out, "legacy_backint_input", {
        "%s_%d" % (name, function): bytes([function]) + text.encode()
        for name, text in inputs.items() for function in range(4)})
    params = ("[velmor]\nhostname = 10.0.0.1\nrestore_hostname = 10.0.0.2\nport = 443\n"
              "cert_file = /etc/velmor/keys/cert.pem\nvalidate_cert = true\nmax_num_workers = 8\n"
              "backup_chunk_size = 1048576\nrestore_chunk_size = 1048576\nheartbeat_time_sec = 30\n"
              "max_logfile_size = 10485760\n[user]\nusername = admin\npassword = c2VjcmV0c2VjcmV0c2VjcmV0\n"
              "[HXE]\ndata_mv_id = mv-d\ndata_mount_path = /mnt/d\nlog_mv_id = mv-l\n"
              "log_mount_path = /mnt/l\nlive_mount = false\n  continued\n")
    text_seeds(out, "legacy_params", {
        "full_%d" % reads: bytes([reads]) + params.encode() for reads in range(2)})
    text_seeds(out, "legacy_params", {
        "odd": b"\x01\xef\xbb\xbf[ a ]\nk : v ; c\n[b\nx\n" + b"y" * 300 + b"=z\n",
    })


def oracle_seeds(out):
    # A byte choosing the reader (31 result types, then the error text), the
    # patch's start in 8-byte words, then the patch over the host's copy of
    # the segment; "PTR!" words become offset pointers into the copy.
    def mark(offset):
        return struct.pack("<I", offset) + b"PTR!"

    def patch(reader, word, data=b""):
        return bytes([reader]) + struct.pack("<H", word) + data

    seeds = {}
    for reader in range(32):
        seeds["pristine_%d" % reader] = patch(reader, 0)
        # The segment manager's header and index rewritten: the host reads
        # its objects where it constructed them, so this changes nothing.
        seeds["manager_%d" % reader] = patch(reader, 0, b"\xff" * 1024)
        seeds["pointers_%d" % reader] = patch(reader, 8, mark(0) * 32 + mark(131072 + 8) * 32)
        seeds["counts_%d" % reader] = patch(reader, 16, struct.pack("<Q", 1 << 40) * 64)
    text_seeds(out, "oracle_shared_results", seeds)


def watcher_seeds(out):
    text_seeds(out, "watcher_command", {
        "configure": '{"command":"configure","version":"1.0","certificate":"Y2VydA==",'
                     '"configParams":"cGFyYW1z","configScript":"IyEvYmluL3No",'
                     '"clusterUuid":"0123-abcd"}',
        "post_script": '{"command":"runPostScript","version":"2","postScript":"ZWNobyBoaQ==",'
                       '"envVars":"A=1:::B=two:::C="}',
        "bad_env": '{"command":"runPostScript","version":"\\u0000\\"","postScript":"",'
                   '"envVars":"novalue"}',
        "unknown": '{"command":"reboot","version":{"nested":[1,2]}}',
        "broken": '{"command":',
        "deep": "[" * 100,
    })


def execd_seeds(out):
    def uint(v):
        return ("%-12u" % v).encode()

    def string(t):
        return uint(len(t)) + t

    def message(payload, fds=0):
        return ("%-12u" % (len(payload) * 4 + fds)).encode() + payload

    params = [(b"arg_count", 2, b""), (b"env_count", 1, b""), (b"dup_stderr", 0, b""),
              (b"workdir", 0, b"/tmp"), (b"stdout_file", 0, b""), (b"stderr_file", 0, b""),
              (b"use_user", 0, b"root"), (b"ofile_flags", 0, b"")]
    request = string(b"EXEC-GENERIC") + string(b"stdin") + string(b"stdout") + string(b"")
    request += ("%-12d" % len(params)).encode()
    for name, value, text in params:
        request += string(name) + uint(value) + string(text)
    request += b"1  " + string(b"/bin/true") + b"2  " + string(b"-a") + b"2  " + string(b"b")
    request += b"3  " + string(b"X=1")
    done = string(b"EXEC-DONE") + ("%-12d" % 0).encode()
    error = string(b"EXEC-ERROR") + ("%-12d" % 2).encode() + string(b"No such file")
    status = string(b"EXEC-STATUS") + ("%-12d" % 256).encode()
    text_seeds(out, "execd_codec", {
        "request": message(request, 2),
        "replies": message(done) + message(error) + message(status),
        "huge_count": message(string(b"EXEC-GENERIC") + uint(0) + uint(0) + uint(0)
                              + ("%-12d" % 1).encode() + string(b"arg_count") + uint(4294967295)
                              + string(b"")),
        "bad_header": b"abc         " + request,
        "short": message(request)[:40],
    })


def saphana_connection_seeds(out, py_dir):
    sys.path.insert(0, py_dir)
    from saphana_connection import ttypes
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport

    def record(reply):
        buf = TTransport.TMemoryBuffer()
        reply.write(TBinaryProtocol.TBinaryProtocol(buf))
        payload = buf.getvalue()
        return struct.pack(">I", len(payload)) + payload

    # First byte: what the reply answers (0 connect, 1 execute, 2 next,
    # 3 close cursor, 4 disconnect); second: the cursor's column count.
    log = [ttypes.LogLine(0, "Connection string without password: UID=SYSTEM;"),
           ttypes.LogLine(2, "[HY000] 1: error")]
    connect = record(ttypes.Reply(ok=True, log=log))
    columns = [ttypes.Column("s", 20, 0, 0, True), ttypes.Column("b", 8, 0, 19, False)]
    execute = record(ttypes.Reply(ok=True, rows_reset=True, cursor=1, columns=columns))
    cells = [ttypes.Cell(kind=1, bool_value=True), ttypes.Cell(kind=2, double_value=2.5),
             ttypes.Cell(kind=3, double_value=1.25), ttypes.Cell(kind=4, int_value=-7),
             ttypes.Cell(kind=5, int_value=1 << 62), ttypes.Cell(kind=6, string_value="text"),
             ttypes.Cell(kind=0, log=log[1:]), ttypes.Cell(kind=0, error="Unknown column type: 3")]
    row = record(ttypes.Reply(ok=True, done=False, cells=cells, row_count=1))
    two_rows = record(ttypes.Reply(ok=True, done=False, cells=cells[:4] * 2, row_count=2))
    done = record(ttypes.Reply(ok=True, done=True))
    failed = record(ttypes.Reply(ok=False, message="Error while executing statement X"))
    # Field 8 (cells): 16,000,000 records announced, none sent.
    huge_list = struct.pack(">I", 8) + bytes([0x0F, 0x00, 0x08, 0x0C]) + struct.pack(">I", 16000000)
    text_seeds(out, "saphana_connection_reply", {
        "connect": bytes([0, 0]) + connect,
        "execute": bytes([1, 2]) + execute + failed,
        "row": bytes([2, len(cells)]) + row + done,
        "row_short": bytes([2, 9]) + row,
        "two_rows": bytes([2, 4]) + two_rows + done,
        "close": bytes([3, 0]) + done,
        "disconnect": bytes([4, 0]) + connect,
        "huge_list": bytes([2, 1]) + huge_list,
        "huge_record": bytes([2, 1]) + struct.pack(">I", 0x7FFFFFFF) + bytes(16),
        "truncated": bytes([2, len(cells)]) + row[:len(row) // 2],
    })


def main():
    out, py_dir = sys.argv[1], sys.argv[2]
    service_seeds(out, py_dir)
    ingest_seeds(out)
    fingerprint_seeds(out)
    backint_seeds(out)
    legacy_metadata_seeds(out)
    legacy_backint_seeds(out)
    oracle_seeds(out)
    watcher_seeds(out)
    execd_seeds(out)
    saphana_connection_seeds(out, py_dir)


if __name__ == "__main__":
    main()
