#!/usr/bin/python3
"""The post-generation step is idempotent and fails loudly on a missing pattern."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
IDL = os.path.dirname(HERE)
SCRIPT = os.path.join(IDL, "patch_generated.py")
THRIFT = os.environ.get("THRIFT_COMPILER", "thrift")


class PatchStep(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        for f in ("common.thrift", "testing/vlm_test.thrift"):
            shutil.copy(os.path.join(IDL, f), self.dir)
        for f in ("common.thrift", "vlm_test.thrift"):
            subprocess.check_call([THRIFT, "--gen", "cpp:moveable_types,no_skeleton", "-I", self.dir,
                                   "-out", self.dir, os.path.join(self.dir, f)])

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_patch(self, thrift, *files):
        return subprocess.run([sys.executable, SCRIPT, "--thrift", os.path.join(self.dir, thrift)]
                              + [os.path.join(self.dir, f) for f in files],
                              capture_output=True, text=True)

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def test_second_run_changes_nothing(self):
        files = ("vlm_test_types.cpp", "vlm_test_types.h", "TestService.cpp", "TestService.h")
        self.assertEqual(self.run_patch("vlm_test.thrift", *files).returncode, 0)
        first = {f: self.read(f) for f in files}
        self.assertIn("INVALID_DATA", first["TestService.cpp"])
        self.assertEqual(self.run_patch("vlm_test.thrift", *files).returncode, 0)
        self.assertEqual(first, {f: self.read(f) for f in files})

    def test_missing_enum_pattern_fails(self):
        path = os.path.join(self.dir, "common_types.cpp")
        text = self.read("common_types.cpp").replace(
            "std::string to_string(const StatusCode::type& val)", "std::string renamed(int val)")
        with open(path, "w") as f:
            f.write(text)
        res = self.run_patch("common.thrift", "common_types.cpp")
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("to_string of enum StatusCode not found", res.stderr)

    def test_missing_secret_pattern_fails(self):
        path = os.path.join(self.dir, "vlm_test_types.cpp")
        text = self.read("vlm_test_types.cpp").replace('"token="', '"tkn="')
        with open(path, "w") as f:
            f.write(text)
        res = self.run_patch("vlm_test.thrift", "vlm_test_types.cpp")
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("SecretRecord.token", res.stderr)

    def test_missing_client_check_fails(self):
        path = os.path.join(self.dir, "TestService.cpp")
        text = self.read("TestService.cpp").replace('if (fname.compare("add") != 0) {', "if (false) {", 1)
        with open(path, "w") as f:
            f.write(text)
        res = self.run_patch("vlm_test.thrift", "TestService.cpp")
        self.assertNotEqual(res.returncode, 0)

    def test_lists_append_and_unknown_list_shape_fails(self):
        self.assertEqual(self.run_patch("common.thrift", "common_types.cpp").returncode, 0)
        text = self.read("common_types.cpp")
        self.assertNotIn(".resize(", text)
        self.assertIn(".emplace_back();", text)
        self.assertIn(".reserve(", text)
        self.tearDown()
        self.setUp()
        path = os.path.join(self.dir, "common_types.cpp")
        # A resize the step does not recognise must not pass silently.
        text = self.read("common_types.cpp").replace(".resize(_size", ".resize( _size", 1)
        with open(path, "w") as f:
            f.write(text)
        res = self.run_patch("common.thrift", "common_types.cpp")
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("bounded appends", res.stderr)


if __name__ == "__main__":
    unittest.main()
