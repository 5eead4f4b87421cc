"""scikit-learn's own checks of an estimator, run on Perceptron."""
import pytest

sklearn_checks = pytest.importorskip("sklearn.utils.estimator_checks")

import tallow  # noqa: E402


@sklearn_checks.parametrize_with_checks([tallow.Perceptron()])
def test_scikit_learn_checks(estimator, check):
    check(estimator)
