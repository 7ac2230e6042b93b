"""
Define base class for Pipeline and Step objects
"""
import datetime
import logging
import sys
import threading
import weakref
from abc import ABCMeta, abstractmethod
from contextlib import contextmanager
from enum import Enum
from typing import TYPE_CHECKING, Dict, List, Optional, Type, Union
from weakref import WeakValueDictionary

import pandas as pd
from numpy.random import randint

from kavo.store import Store
from kavo.pipeline_output import Issue, IssueAggregate, Segment

if TYPE_CHECKING:
    from kavo.kavo_dataissues import DataIssue


def _not_from_http_library(record: logging.LogRecord) -> bool:
    # urllib3's lines (its retries, say) are the dashboard client's to report, not progress of the user's work.
    return record.name != "urllib3" and not record.name.startswith("urllib3.")


_stdout_handler = logging.StreamHandler(sys.stdout)
_stdout_handler.addFilter(_not_from_http_library)
logging.basicConfig(handlers=[_stdout_handler], level=logging.INFO)

logger = logging.getLogger(__name__)


class PipelineState(Enum):
    IDLE = 0
    RUNNING = 1
    FAILED = 2
    COMPLETE = 3


_pipelines_by_id = WeakValueDictionary()

DEFAULT_ISSUE_LIMIT: int = 10000

# The pipeline that constructed or last ran each pipeline. Every pipeline shares the id -1, so the
# registry alone cannot tell which pipeline is the parent. Kept outside the pipeline, held weakly
# on both sides, so it neither keeps a parent alive nor travels with a pickle.
_real_parents = weakref.WeakKeyDictionary()

# Pipelines that already warned of a full issue list since their lists were last emptied.
_issue_limit_reported = weakref.WeakSet()

# Pipelines whose walk of one kind (over parents or children) is under way in this thread,
# so that a walk meeting a pipeline a second time stops instead of looping.
_walks = threading.local()


@contextmanager
def _first_visit(walk: str, pipeline: "Pipeline"):
    visiting = _walks.__dict__.setdefault(walk, set())
    key = id(pipeline)
    if key in visiting:
        yield False
        return
    visiting.add(key)
    try:
        yield True
    finally:
        visiting.discard(key)


class Pipeline:
    """Defining a data transform pipeline

    >>> from kavo.pipeline.step import Step
    >>> class MyStep(Step):
    ...     def execute(self):
    ...         # Your code here...
    ...         pass
    >>> my_pipe = Pipeline()
    >>> my_pipe.run()"""

    TYPE: str = "base"

    def __init__(
        self,
        name: str = None,
        steps: List[Union["Pipeline", "Step"]] = None,
        store: Store = None,
        inherit_store: Store = None,
        parent_pipeline: "Pipeline" = None,
        record_to_db: bool = True,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ):
        """
        :param name: Name of the pipeline, will appear in logging.
        :param steps: Steps in the pipeline - Step or Pipeline instances.
        :param store: A specific store to use for this pipeline. This pipeline will be able to read/write to this store.
        :param inherit_store: A store to inherit from. This pipeline will be able to read from this store. New data will be stored separately.
        :param parent_pipeline: Parent pipeline
        :param record_to_db: Boolean: Should we save this pipeline to the database? (default True)

        <steps> Should be supplied or <init_steps> defined for a pipeline.
        """
        self.name = name if name else self.default_pipeline_name()
        self.steps = steps
        if store:
            self.store = store
        elif inherit_store:
            self.store = Store(parent_store=inherit_store)
        elif not hasattr(self, "store"):
            self.store = Store()
        self.store.set_pipeline(self)
        self.state = PipelineState.IDLE
        self.deleted = False
        self.child_pipelines = []
        self.id = -1
        self.log = logger.getChild(self.name)
        self.parent_id = parent_pipeline.id if parent_pipeline else None
        self.start_date = None
        self.record_to_db = record_to_db
        self.issues = []
        self.dataissues = []
        self.aggregate_issues = []
        self.segments = []
        self.issue_storage_limit = issue_storage_limit
        if not hasattr(self, "model"):
            self.model = None
        if parent_pipeline:
            _real_parents[self] = weakref.ref(parent_pipeline)
        _pipelines_by_id[self.id] = self

    def default_pipeline_name(self):
        """Generate the default pipeline name

        e.g. "DebiasPipeline1234\""""
        return f"{self.TYPE.title().replace('-', '')}Pipeline{randint(1, 1000):04}"

    @property
    def parent(self) -> Optional["Pipeline"]:
        """Get 'parent' of this pipeline"""
        parent_ref = _real_parents.get(self)
        real_parent = parent_ref() if parent_ref is not None else None
        if real_parent is not None:
            return real_parent
        return _pipelines_by_id.get(self.parent_id, None)

    def init_steps(self):
        """An opportunity for a pipeline to configure its steps before it executes so that any required
        data is available"""
        if not self.steps:
            raise NotImplementedError("Pipeline must define steps")

    def delete(self):
        """Flags dataset as deleted and should this will flag child DebiasPipelines as deleted and output a
        message with flagged entities"""
        with _first_visit("delete", self) as first:
            if not first:
                return
            self.deleted = True
            for child in self.child_pipelines:
                child.delete()
            if self.child_pipelines:
                names = ", ".join(child.name for child in self.child_pipelines)
                self.log.warning("Also deleted child pipelines: " + names)

    def undelete(self, data_pipeline_id: str):
        """Undelete the given pipeline id
        :param data_pipeline_id: id of the pipeline to undelete
        :returns: Undeleted Pipeline if found or None."""
        with _first_visit("undelete", self) as first:
            if not first:
                return None
            if data_pipeline_id == self.id:
                self.deleted = False
                return self
            for child in self.child_pipelines:
                found = child.undelete(data_pipeline_id)
                if found is not None:
                    return found
            return None

    def get_metrics_for_pipeline(self) -> Dict[str, List]:
        """Return metrics calculated on dataset in pipeline"""
        return self.store.get("computed_metrics", {})

    def get_diff_metrics(self) -> Dict[str, List]:
        """Return metrics calculated as the difference between privileged and unprivileged"""
        return self.store.get("diff_metrics", {})

    def get_protected_metrics(self) -> Dict[str, List]:
        """Get Protected Metrics"""
        return self.store.get("protected_metrics", {})

    def get_algorithm_class_name(self) -> Optional[str]:
        """Get the algorithm class used by this pipeline"""
        if self.model is not None:
            return getattr(self.model, "NAME", "Unknown")
        with _first_visit("algorithm", self) as first:
            parent = self.parent
            if not first or parent is None:
                return None
            return parent.get_algorithm_class_name()

    def get_issues(self):
        """Returns list of issues found"""
        return pd.DataFrame()

    def get_issues_output(self) -> List[Issue]:
        return self.issues

    def get_dataissues_output(self) -> List["DataIssue"]:
        return self.dataissues

    def get_segments(self) -> List[Segment]:
        return self.segments

    def get_aggregate_issues(self):
        return self.aggregate_issues

    def add_issue(self, aissue: Issue):
        if len(self.issues) < self.issue_storage_limit:
            self.issues.append(aissue)
        elif self not in _issue_limit_reported:
            _issue_limit_reported.add(self)
            self.log.warning(
                f"Issue storage limit of {self.issue_storage_limit} reached: further issues are not stored"
            )

    def add_dataissue(self, aissue: "DataIssue"):
        self.dataissues.append(aissue)

    def add_aggregate_issue(self, aIssueAggregate: IssueAggregate):
        self.aggregate_issues.append(aIssueAggregate)

    def add_segment(self, segment: Segment):
        for stored in self.segments:
            if stored.business_rule == segment.business_rule:
                stored.tags.update(segment.tags)
                return stored.name
        self.segments.append(segment)
        return segment.name

    def run(self):
        """Run this pipeline, executing each step in turn"""
        self.init_steps()
        self.log.info("Starting pipeline")
        self.start_date = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.state = PipelineState.RUNNING
        self.issues.clear()
        self.dataissues.clear()
        self.segments.clear()
        self.aggregate_issues.clear()
        _issue_limit_reported.discard(self)
        try:
            for entry in self.steps:
                if isinstance(entry, Pipeline):
                    self._run_phase(entry)
                else:
                    entry.execute(self.log, self)
            self.finish_run()
            self.state = PipelineState.COMPLETE
        finally:
            if self.state == PipelineState.RUNNING:
                self.state = PipelineState.FAILED
        self.log.info("Completed pipeline")

    def finish_run(self):
        """Work after the last step that is part of the run: a pipeline that fails here ends FAILED."""

    def _run_phase(self, nested: "Pipeline"):
        self.log.info(f"Start Phase {nested.name}")
        if not nested.parent_id:
            nested.parent_id = self.id if self.id else self.parent_id
        _real_parents[nested] = weakref.ref(self)
        nested.store = self.store
        nested.run()
        self.log.info(f"Completed Phase {nested.name}")

    def __repr__(self) -> str:
        return f"<{self.name} ({self.id})>"

    def add_tag(self, tag: str):
        """Add a tag to the store 'tags' property"""
        self.store.set_default("tags", [])
        self.store.tags.append(tag)

    def __getstate__(self) -> dict:
        """Get picklable state of the pipeline"""
        state = self.__dict__.copy()
        state.pop("log", None)
        return state

    def __setstate__(self, state: dict) -> None:
        """Restore state from a pickle"""
        if "name" in state:
            state["log"] = logger.getChild(state["name"])
        self.__dict__.update(state)


class Step(metaclass=ABCMeta):
    """A step in a pipeline

    Sub-classes must implement the "execute" method."""

    @abstractmethod
    def execute(self, log: logging.Logger, pipeline: Type[Pipeline], **kwargs) -> None:
        """Compuation done in a step is defined here

        :param log: Log instance for logging work to.
        :param pipeline: Pipeline we're working on."""

    def __repr__(self) -> str:
        return f"<Step: {type(self).__name__}>"
