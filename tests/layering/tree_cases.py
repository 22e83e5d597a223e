"""The self-tests of the layering checkers: small trees written to a
temporary folder, each with the number of reports the checker must give."""
import os
import tempfile


def failed_case(cases, violations):
    """The first (files, got, expected) whose report count is wrong, or None."""
    for files, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            got = violations(root)
            if len(got) != expected:
                return files, got, expected
    return None
