#!/usr/bin/python3
"""Post-generation step for the C++ code of the Thrift 0.17 compiler.

Usage: patch_generated.py --thrift DEFINITION.thrift GENERATED_FILE...

Changes, and nothing else:
  1. enum text form: `operator<<` and `to_string` of every enum print the
     number, never the name (the *_VALUES_TO_NAMES maps stay);
  2. `enum type : int32_t {` so that values outside the declared ones are
     well defined;
  3. fields annotated `(secret = "true")` in the definition file print their
     name, "=" and the empty mask in `printTo` ("<null>" while an optional one
     is unset); the wire form is untouched;
  4. plain clients: a reply of another message type or under another method
     name is skipped and throws TProtocolException(INVALID_DATA);
  5. concurrent clients: a reply of another message type is skipped and throws
     TProtocolException(INVALID_DATA) without committing the sentry;
  6. list readers: in place of `resize(count)` a list reserves at most
     LIST_RESERVE_BOUND elements and appends each element as it is read, so
     memory grows only with the bytes that arrive whatever count a peer
     announces; a list of records announcing more than RECORD_LIST_LIMIT
     elements throws TProtocolException(SIZE_LIMIT) (sets and maps already
     insert element by element).

A file is patched once: a marker line makes a second run a no-op. Any pattern
the step expects but does not find fails the build with a message.
"""

import argparse
import re
import sys

MARKER = "// velmor: patched by patch_generated.py\n"
SECRET_MASK = ""
INVALID_DATA_THROW = (
    "throw ::apache::thrift::protocol::TProtocolException("
    "::apache::thrift::protocol::TProtocolException::INVALID_DATA);"
)


LIST_RESERVE_BOUND = 1024
# The largest list of records any request or reply carries is far below this;
# an element takes at least its stop byte on the wire.
RECORD_LIST_LIMIT = 1048576
SIZE_LIMIT_THROW = (
    "throw ::apache::thrift::protocol::TProtocolException("
    "::apache::thrift::protocol::TProtocolException::SIZE_LIMIT);"
)


class PatchError(Exception):
    pass


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"(?m)^\s*#[^\n]*", "", text)
    return text


def parse_definition(path):
    """Returns ({record: [secret field names]}, set of enum names, set of services)."""
    with open(path, encoding="utf-8") as f:
        text = strip_comments(f.read())
    secrets = {}
    for m in re.finditer(r"\b(struct|exception|union)\s+(\w+)[^{]*\{(.*?)\}", text, re.S):
        body = m.group(3)
        names = []
        for fm in re.finditer(
            r"(\w+)\s*(=\s*[^,;()]+)?\s*\(\s*secret\s*=\s*\"true\"\s*\)", body
        ):
            names.append(fm.group(1))
        if names:
            secrets[m.group(2)] = names
    enums = set(re.findall(r"\benum\s+(\w+)\s*\{", text))
    services = set(re.findall(r"\bservice\s+(\w+)", text))
    return secrets, enums, services


def patch_enums(text, fname, enums):
    if fname.endswith("_types.h"):
        n = text.count("  enum type {\n")
        if n != len(enums):
            raise PatchError(f"{fname}: expected {len(enums)} enum declarations, found {n}")
        text = text.replace("  enum type {\n", "  enum type : int32_t {\n")
    if fname.endswith("_types.cpp"):
        for enum in enums:
            out_re = re.compile(
                r"(std::ostream& operator<<\(std::ostream& out, const %s::type& val\) \{\n)"
                r".*?\n  return out;\n\}\n" % re.escape(enum),
                re.S,
            )
            text, n = out_re.subn(
                lambda m: m.group(1) + "  out << static_cast<int32_t>(val);\n  return out;\n}\n",
                text,
            )
            if n != 1:
                raise PatchError(f"{fname}: operator<< of enum {enum} not found")
            str_re = re.compile(
                r"(std::string to_string\(const %s::type& val\) \{\n).*?\n\}\n" % re.escape(enum),
                re.S,
            )
            text, n = str_re.subn(
                lambda m: m.group(1) + "  return std::to_string(static_cast<int32_t>(val));\n}\n",
                text,
            )
            if n != 1:
                raise PatchError(f"{fname}: to_string of enum {enum} not found")
    return text


def patch_secrets(text, fname, secrets):
    if not fname.endswith("_types.cpp"):
        return text
    for record, fields in secrets.items():
        start = text.find("void %s::printTo(std::ostream& out) const {\n" % record)
        if start < 0:
            raise PatchError(f"{fname}: printTo of {record} not found")
        end = text.find("\n}\n", start)
        body = text[start:end]
        for field in fields:
            optional = re.compile(
                r'(out << (?:", " << )?"%s="; )\(__isset\.%s \? \(out << to_string\(%s\)\) : \(out << "<null>"\)\);'
                % (field, field, field)
            )
            plain = re.compile(r'(out << (?:", " << )?"%s=") << to_string\(%s\);' % (field, field))
            body, n = optional.subn(
                lambda m: m.group(1)
                + '(__isset.%s ? (out << "%s") : (out << "<null>"));' % (field, SECRET_MASK),
                body,
            )
            if n == 0:
                body, n = plain.subn(lambda m: m.group(1) + ' << "%s";' % SECRET_MASK, body)
            if n != 1:
                raise PatchError(f"{fname}: printTo line of secret field {record}.{field} not found")
        text = text[:start] + body + text[end:]
    return text


REPLY_TYPE_RE = re.compile(
    r"(\n(?P<ind> +)if \(mtype != ::apache::thrift::protocol::T_REPLY\) \{\n"
    r"(?P=ind)  iprot_->skip\(::apache::thrift::protocol::T_STRUCT\);\n"
    r"(?P=ind)  iprot_->readMessageEnd\(\);\n"
    r"(?P=ind)  iprot_->getTransport\(\)->readEnd\(\);\n)"
    r"(?P=ind)\}\n"
)
NAME_RE = re.compile(
    r"(\n(?P<ind> +)if \(fname\.compare\(\"\w+\"\) != 0\) \{\n"
    r"(?P=ind)  iprot_->skip\(::apache::thrift::protocol::T_STRUCT\);\n"
    r"(?P=ind)  iprot_->readMessageEnd\(\);\n"
    r"(?P=ind)  iprot_->getTransport\(\)->readEnd\(\);\n)"
    r"(?P=ind)\}\n"
)


def patch_clients(text, fname, service):
    plain_start = text.find("void %sClient::recv_" % service)
    conc_start = text.find("void %sConcurrentClient::recv_" % service)
    proc_start = text.find("bool %sProcessor::dispatchCall" % service)
    if proc_start < 0 or conc_start < 0:
        raise PatchError(f"{fname}: client or processor sections of {service} not found")
    if plain_start < 0:
        # A service without methods has no recv functions at all.
        if "%sClient::" % service in text and "recv_" in text:
            raise PatchError(f"{fname}: plain client receive functions of {service} not found")
        return text

    def add_throw(m):
        ind = m.group("ind")
        return m.group(1) + ind + "  " + INVALID_DATA_THROW + "\n" + ind + "}\n"

    plain = text[plain_start:proc_start]
    methods = plain.count("\n  iprot_->readMessageBegin(fname, mtype, rseqid);\n")
    plain, n1 = REPLY_TYPE_RE.subn(add_throw, plain)
    plain, n2 = NAME_RE.subn(add_throw, plain)
    if n1 != methods or n2 != methods:
        raise PatchError(
            f"{fname}: {service} plain client: {methods} receives, {n1} type checks, {n2} name checks"
        )
    conc_end = len(text)
    conc = text[conc_start:conc_end]
    cmethods = conc.count("::apache::thrift::async::TConcurrentRecvSentry sentry(")
    conc, n3 = REPLY_TYPE_RE.subn(add_throw, conc)
    if n3 != cmethods:
        raise PatchError(
            f"{fname}: {service} concurrent client: {cmethods} receives, {n3} type checks"
        )
    return text[:plain_start] + plain + text[proc_start:conc_start] + conc


LIST_READ_RE = re.compile(
    r"(?P<ind> +)xfer \+= iprot->readListBegin\((?P<et>_etype\d+), (?P<n>_size\d+)\);\n"
    r"(?P=ind)(?P<obj>[^\n]+?)\.resize\((?P=n)\);\n"
    r"(?P=ind)uint32_t (?P<i>_i\d+);\n"
    r"(?P=ind)for \((?P=i) = 0; (?P=i) < (?P=n); \+\+(?P=i)\)\n"
    r"(?P=ind)\{\n"
    r"(?P<first>(?P=ind)  [^\n]*\n)"
)


def patch_lists(text, fname):
    if not fname.endswith(".cpp"):
        return text
    expected = text.count(".resize(")

    def rewrite(m):
        ind, n, obj, i, first = m.group("ind"), m.group("n"), m.group("obj"), m.group("i"), m.group("first")
        out = ind + "xfer += iprot->readListBegin(%s, %s);\n" % (m.group("et"), n)
        record = first.strip() == "xfer += %s[%s].read(iprot);" % (obj, i)
        if record:
            out += ind + "if (%s > %du) {\n%s  %s\n%s}\n" % (
                n, RECORD_LIST_LIMIT, ind, SIZE_LIMIT_THROW, ind)
        out += ind + "%s.reserve(%s < %du ? %s : %du);\n" % (
            obj, n, LIST_RESERVE_BOUND, n, LIST_RESERVE_BOUND)
        out += ind + "uint32_t %s;\n" % i
        out += ind + "for (%s = 0; %s < %s; ++%s)\n" % (i, i, n, i)
        out += ind + "{\n"
        out += ind + "  %s.emplace_back();\n" % obj
        return out + first

    text, n = LIST_READ_RE.subn(rewrite, text)
    if n != expected:
        raise PatchError(f"{fname}: {expected} list resizes, {n} rewritten to bounded appends")
    return text


def patch_file(path, secrets, enums, services):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.startswith(MARKER):
        return
    name = path.rsplit("/", 1)[-1]
    if enums:
        text = patch_enums(text, name, enums)
    if secrets:
        text = patch_secrets(text, name, secrets)
    text = patch_lists(text, name)
    base = name[:-4] if name.endswith(".cpp") else None
    if base in services:
        text = patch_clients(text, name, base)
    with open(path, "w", encoding="utf-8") as f:
        f.write(MARKER + text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--thrift", required=True)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    secrets, enums, services = parse_definition(args.thrift)
    try:
        for path in args.files:
            patch_file(path, secrets, enums, services)
    except PatchError as e:
        print("patch_generated.py: " + str(e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
