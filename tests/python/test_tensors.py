# Tensor-producing methods, run under the interpreter that has torch.
import pytest

pytestmark = pytest.mark.torch


def test_module_builds_and_imports_beside_torch():
    import torch
    import skeinwork_cpp

    assert skeinwork_cpp.__version__ == "0.3.3"
    assert torch.tensor([1, 2], dtype=torch.int64).tolist() == [1, 2]
