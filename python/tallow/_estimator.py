"""tallow.Perceptron: the perceptron of tallow_fit as a scikit-learn
classifier. Imported on the first use of tallow.Perceptron, as it needs
scikit-learn."""
import inspect
import numbers
import os
from typing import Any, Optional
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, check_is_fitted

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # before: the estimator's own method
    def _validate_data(estimator, *args, **kwargs):
        return estimator._validate_data(*args, **kwargs)

from . import Model, _decision_values, _linear_rule, _matrix_rows, _path, _tallow

_MAX_PASSES = 2**31 - 1
# What X may be: sparse in any form (taken as CSR) or dense, values float64
# or float32 (anything else becomes float64); the rows are rounded to
# float32 as a file stores them.
_X_CHECKS = dict(accept_sparse="csr", dtype=(np.float64, np.float32))
# The same without the look for values that are not finite (the keyword's
# name changed in scikit-learn 1.6).
_NOT_FINITE_OK = ({"ensure_all_finite": False}
                  if "ensure_all_finite" in inspect.signature(check_array).parameters
                  else {"force_all_finite": False})


_NO_Y = object()


def _float_csr(X):
    return sp.issparse(X) and X.format == "csr" and X.dtype in (np.float32, np.float64)


def _validated(estimator, X, y=_NO_Y, for_training=False, reset=True):
    """X (and y) as _validate_data gives them, and the rows of X
    (_matrix_rows). A CSR matrix of float values is looked at for values
    that are not finite by the library, on all cores, and by scikit-learn
    only where one is not: the error, and which error comes first, are
    then scikit-learn's own."""
    rows = None
    checks = _X_CHECKS
    if _float_csr(X):
        matrix, rows = _matrix_rows(X, for_training)
        if rows.finite:
            checks = dict(_X_CHECKS, **_NOT_FINITE_OK)
        else:
            rows = None
    if y is _NO_Y:
        X = _validate_data(estimator, X, reset=reset, **checks)
    else:
        X, y = _validate_data(estimator, X, y, reset=reset, **checks)
    if rows is None:
        matrix, rows = _matrix_rows(X, for_training)
    return X, y, rows


def _classes_of(y):
    """np.unique(y, return_inverse=True) after check_classification_targets(y),
    in a few passes without a sort where y holds two numbers that the check
    takes as the classes of a binary target (integers, as it wants them)."""
    if y.ndim == 1 and y.dtype.kind in "iub" and y.size:
        lo, hi = y.min(), y.max()
        integral = True
    elif y.ndim == 1 and y.dtype.kind == "f" and y.size:
        lo, hi = y.min(), y.max()
        two = np.array([lo, hi])
        # Where one class is 0, np.unique decides which zero names it.
        with np.errstate(invalid="ignore"):  # the check below says it, where it matters
            integral = bool((two == two.astype(int)).all()) and lo != 0 and hi != 0
    else:
        integral = False
    if integral and lo != hi:
        second = y == hi
        if np.count_nonzero(second) + np.count_nonzero(y == lo) == y.size:
            return np.array([lo, hi], dtype=y.dtype), second.astype(np.intp)
    check_classification_targets(y)
    return np.unique(y, return_inverse=True)


def _plus_minus(mask):
    """+1.0 where mask holds, else -1.0: as np.where(mask, 1.0, -1.0) gives
    it, in a tenth of its time (0 and 1 doubled less one)."""
    labels = mask.astype(np.float64)
    labels *= 2.0
    labels -= 1.0
    return labels


def _check_passes(passes):
    if (isinstance(passes, (bool, np.bool_)) or not isinstance(passes, numbers.Integral)
            or not 0 <= passes <= _MAX_PASSES):
        raise ValueError("The 'passes' parameter of Perceptron must be an int in the range "
                         f"[0, {_MAX_PASSES}]. Got {passes!r} instead.")
    return int(passes)


def _threads():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _train(rows, label_vectors, passes):
    """One rule per label vector (each +1/-1), each the sequential pass of
    tallow_fit over the rows in order: different rules train side by side,
    on threads that hold no GIL while the library works, all reading the
    same rows."""

    def one(labels):
        t = _tallow.train_rows(rows, labels, passes)
        # The rule as tallow_fit's model file holds it (weights and b to 8
        # significant digits), so that decision_function gives what
        # tallow_apply gives on that file and save() writes it unchanged.
        t["model"] = t["model"].as_text_file_holds_it()
        return t

    if len(label_vectors) == 1:
        return [one(label_vectors[0])]
    with ThreadPoolExecutor(min(len(label_vectors), _threads())) as pool:
        return list(pool.map(one, label_vectors))


class Perceptron(ClassifierMixin, BaseEstimator, Model):
    """The perceptron exactly as tallow_fit trains it, as a scikit-learn classifier.

    Two classes train as tallow_fit does on the labels -1 (the first of the
    sorted classes) and +1 (the second); more classes train one rule per
    class against the rest, each the perceptron of tallow_fit on that
    class's +1/-1 labels, the rules side by side on all cores. The rows are
    used in order, their values rounded to float32 as a file stores them.

    Parameters
    ----------
    passes : int, default 1
        The number of passes over the examples, 0 to 2,147,483,647
        (tallow_fit's iteration count; a pass without a mistake ends
        training early).

    Attributes
    ----------
    classes_ : numpy.ndarray of shape (n_classes,)
        The sorted distinct labels of y (numbers, strings or booleans).
    coef_ : numpy.ndarray of shape (1, n_features) or (n_classes, n_features)
        The weights of each rule as tallow_fit's model file holds them (8
        significant digits); the decision is X @ coef_.T + intercept_.
    intercept_ : numpy.ndarray of shape (1,) or (n_classes,)
        The rule's -b, as the model file holds it.
    n_features_in_ : int
        The number of columns of X in fit.
    radius_ : float
        R, the largest norm of a training row (tallow_fit's second report line).
    training_error_ : float or numpy.ndarray of shape (n_classes,)
        Percent of the training examples the rule gets wrong (tallow_fit's
        third report line); one per rule for more than two classes.
    n_iter_ : int
        Passes run (the most of any rule for more than two classes).
    """

    def __init__(self, passes: int = 1) -> None:
        self.passes = passes

    def _set_rules(self, rules, coef, intercept, classes):
        self._rules = list(rules)
        self.coef_ = np.vstack(coef).reshape(len(rules), -1)
        self.intercept_ = np.asarray(intercept, dtype=np.float64).reshape(len(rules))
        self.n_features_in_ = self.coef_.shape[1]
        self.classes_ = classes

    @property
    def _model(self):
        # The one rule of a two-class Perceptron, as Model's methods use it.
        rules = getattr(self, "_rules", None)
        return rules[0] if rules is not None and len(rules) == 1 else None

    def fit(self, X: Any, y: Any) -> "Perceptron":
        """Trains the rule (or one rule per class) on the rows of X in order.

        Parameters
        ----------
        X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
            The examples: column c is feature c + 1, values rounded to
            float32. Never changed.
        y : array-like of shape (n_samples,)
            The labels, of at least two distinct values (numbers, strings
            or booleans).

        Returns
        -------
        Perceptron
            self, fitted.
        """
        passes = _check_passes(self.passes)
        X, y, rows = _validated(self, X, y, for_training=True)
        classes, index = _classes_of(y)
        if len(classes) < 2:
            raise ValueError(f"{type(self).__name__} needs samples of at least 2 classes in the "
                             "data, but the data contains only one class: "
                             f"{classes[0] if len(classes) else None!r}")
        wanted = [1] if len(classes) == 2 else range(len(classes))
        trained = _train(rows, [_plus_minus(index == k) for k in wanted], passes)
        rules = [t["model"] for t in trained]
        linear = [_linear_rule(m, X.shape[1]) for m in rules]
        self._set_rules(rules, [c for c, _ in linear], [b for _, b in linear], classes)
        self.radius_ = trained[0]["radius"]
        errors = [t["error_percent"] for t in trained]
        self.training_error_ = errors[0] if len(errors) == 1 else np.array(errors)
        self.n_iter_ = max(t["passes_run"] for t in trained)
        return self

    def decision_function(self, X: Any) -> np.ndarray:
        """The decision value of each row of X under each rule, as tallow_apply gives it.

        Parameters
        ----------
        X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
            The examples, as many columns as in fit. Never changed.

        Returns
        -------
        numpy.ndarray of shape (n_samples,) or (n_samples, n_classes)
            float64 values: for two classes, above 0 means the second class;
            for more, one column per class.
        """
        check_is_fitted(self)
        values = None
        if _float_csr(X):
            # Decided in the pass that looks at the values; checked by
            # scikit-learn for values that are not finite only where one is
            # not (so that its error is said), as in fit.
            values, finite = _decision_values(self._rules, X)
            if finite:
                _validate_data(self, X, reset=False, **_X_CHECKS, **_NOT_FINITE_OK)
            else:
                values = None
        if values is None:
            _, _, rows = _validated(self, X, reset=False)
            values = [rule.decision_values_rows(rows) for rule in self._rules]
        return values[0] if len(values) == 1 else np.column_stack(values)

    def predict(self, X: Any) -> np.ndarray:
        """The class of each row of X.

        Parameters
        ----------
        X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
            The examples.

        Returns
        -------
        numpy.ndarray of shape (n_samples,)
            Labels of classes_ (of y's own kind): for two classes the second
            where the decision value is above 0, else the first; for more,
            the class of the largest decision value (the first of equals).
        """
        d = self.decision_function(X)
        # take() reads a boolean index as 0 and 1 without the copy of it in
        # intp that indexing by an array makes.
        index = d > 0 if d.ndim == 1 else d.argmax(axis=1)
        return self.classes_.take(index)

    def score(self, X: Any, y: Any, sample_weight: Optional[Any] = None) -> float:
        """The mean accuracy of predict(X) against y (scikit-learn's score of a classifier).

        Parameters
        ----------
        X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
            The examples.
        y : array-like of shape (n_samples,)
            Their labels.
        sample_weight : array-like of shape (n_samples,), optional
            Weights of the rows in the mean.

        Returns
        -------
        float
            The share of rows predicted right.
        """
        return ClassifierMixin.score(self, X, y, sample_weight=sample_weight)

    def save(self, path: Any, binary: bool = False) -> None:
        """Writes the model file of a two-class rule, the bytes tallow_fit writes.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        binary : bool, default False
            The binary form instead of the text form.

        Raises
        ------
        ValueError
            For more than two classes: the model file holds one rule.
        """
        check_is_fitted(self)
        if len(self._rules) != 1:
            raise ValueError(f"a model file holds one rule, and this {type(self).__name__} has "
                             f"{len(self._rules)}, one per class; pickle it instead")
        self._rules[0].write(_path(path), binary=binary)

    @property
    def kernel_type(self) -> int:
        """int: 0, the linear kernel."""
        check_is_fitted(self)
        return 0

    def _more_tags(self):
        return {"requires_y": True}


Perceptron.__module__ = "tallow"  # pickled as tallow.Perceptron
