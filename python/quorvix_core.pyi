"""
Quorvix Event Camera Python SDK
"""
from __future__ import annotations
import collections.abc
import numpy
import os
import builtins
import typing
class InterfaceType:
    """
    Members:
    
      USB
    
      MIPI
    """
    MIPI: typing.ClassVar[InterfaceType]
    USB: typing.ClassVar[InterfaceType]
    __members__: typing.ClassVar[dict[str, InterfaceType]]
    @typing.overload
    def __eq__(self, other: InterfaceType) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: InterfaceType) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class BatchConditionType:
    """
    Members:
    
      NO_CONDITION
    
      N_EVENTS
    
      N_US
    """
    NO_CONDITION: typing.ClassVar[BatchConditionType]
    N_EVENTS: typing.ClassVar[BatchConditionType]
    N_US: typing.ClassVar[BatchConditionType]
    __members__: typing.ClassVar[dict[str, BatchConditionType]]
    @typing.overload
    def __eq__(self, other: BatchConditionType) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: BatchConditionType) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class CameraStatus:
    """
    Members:
    
      STOPPED
    
      STARTED
    """
    STARTED: typing.ClassVar[CameraStatus]
    STOPPED: typing.ClassVar[CameraStatus]
    __members__: typing.ClassVar[dict[str, CameraStatus]]
    @typing.overload
    def __eq__(self, other: CameraStatus) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: CameraStatus) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.SupportsInt | typing.SupportsIndex) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class ToolType:
    """
    Members:
    
      TOOL_BIAS
    
      TOOL_TRIGGER_IN
    
      TOOL_SYNC
    
      TOOL_ANTI_FLICKER
    
      TOOL_EVENT_TRAIL_FILTER
    
      TOOL_EVENT_RATE_CONTROL
    
      TOOL_ROI
    """
    TOOL_ANTI_FLICKER: typing.ClassVar[ToolType]
    TOOL_BIAS: typing.ClassVar[ToolType]
    TOOL_EVENT_RATE_CONTROL: typing.ClassVar[ToolType]
    TOOL_EVENT_TRAIL_FILTER: typing.ClassVar[ToolType]
    TOOL_ROI: typing.ClassVar[ToolType]
    TOOL_SYNC: typing.ClassVar[ToolType]
    TOOL_TRIGGER_IN: typing.ClassVar[ToolType]
    __members__: typing.ClassVar[dict[str, ToolType]]
    @typing.overload
    def __eq__(self, other: ToolType) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: ToolType) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class ToolParameterType:
    """
    Members:
    
      INT
    
      FLOAT
    
      BOOL
    
      STRING
    
      ENUM
    """
    BOOL: typing.ClassVar[ToolParameterType]
    ENUM: typing.ClassVar[ToolParameterType]
    FLOAT: typing.ClassVar[ToolParameterType]
    INT: typing.ClassVar[ToolParameterType]
    STRING: typing.ClassVar[ToolParameterType]
    __members__: typing.ClassVar[dict[str, ToolParameterType]]
    @typing.overload
    def __eq__(self, other: ToolParameterType) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: ToolParameterType) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> tuple[typing.Any, tuple[int]]:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class ToolInfo:
    description: str
    tool_name: str
    tool_type: ToolType
    def __init__(self) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def parameter_names(self) -> list[str]:
        ...
    @parameter_names.setter
    def parameter_names(self, arg0: collections.abc.Sequence[str]) -> None:
        ...
class BasicParameterInfo:
    description: str
    name: str
    type: ToolParameterType
    def __init__(self) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def __repr__(self) -> str:
        ...
class CameraDescription:
    firmware_version: str
    interface_type: InterfaceType
    manufacturer: str
    product: str
    serial: str
    def __init__(self) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def pid(self) -> int:
        ...
    @pid.setter
    def pid(self, arg0: int) -> None:
        ...
    @property
    def vid(self) -> int:
        ...
    @vid.setter
    def vid(self, arg0: int) -> None:
        ...
class Event2D:
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, x: int, y: int, polarity: int, timestamp: int) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def polarity(self) -> int:
        ...
    @polarity.setter
    def polarity(self, arg0: int) -> None:
        ...
    @property
    def timestamp(self) -> int:
        ...
    @timestamp.setter
    def timestamp(self, arg0: int) -> None:
        ...
    @property
    def x(self) -> int:
        ...
    @x.setter
    def x(self, arg0: int) -> None:
        ...
    @property
    def y(self) -> int:
        ...
    @y.setter
    def y(self, arg0: int) -> None:
        ...
class EventTriggerIn:
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, id: int, polarity: int, timestamp: int) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    @property
    def id(self) -> int:
        ...
    @id.setter
    def id(self, arg0: int) -> None:
        ...
    @property
    def polarity(self) -> int:
        ...
    @polarity.setter
    def polarity(self, arg0: int) -> None:
        ...
    @property
    def timestamp(self) -> int:
        ...
    @timestamp.setter
    def timestamp(self, arg0: int) -> None:
        ...
class EvCameraStatisticInfo:
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, bandwidth_byte: int, events_count: int) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    @property
    def bandwidth_byte(self) -> int:
        ...
    @bandwidth_byte.setter
    def bandwidth_byte(self, arg0: int) -> None:
        ...
    @property
    def events_count(self) -> int:
        ...
    @events_count.setter
    def events_count(self, arg0: int) -> None:
        ...
class EvFileInfo:
    serial_number: str
    def __init__(self) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def end_timestamp(self) -> int:
        ...
    @end_timestamp.setter
    def end_timestamp(self, arg0: int) -> None:
        ...
    @property
    def height(self) -> int:
        ...
    @height.setter
    def height(self, arg0: int) -> None:
        ...
    @property
    def max_events(self) -> int:
        ...
    @max_events.setter
    def max_events(self, arg0: int) -> None:
        ...
    @property
    def start_timestamp(self) -> int:
        ...
    @start_timestamp.setter
    def start_timestamp(self, arg0: int) -> None:
        ...
    @property
    def width(self) -> int:
        ...
    @width.setter
    def width(self, arg0: int) -> None:
        ...
class EvCameraService:
    def __init__(self) -> None:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def list(self) -> builtins.list[CameraDescription]:
        """
        Get the list of camera descriptions
        """
    def list_cameras(self) -> builtins.list[CameraDescription]:
        """
        Get the list of camera descriptions
        """
    def open(self, serial: str) -> ICamera | None:
        """
        Open a camera by its serial number and return ICamera
        """
    def refresh(self) -> int:
        """
        Refresh the list of connected cameras and return the count
        """
class CameraTool:
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def get_all_param_info(self) -> dict[str, BasicParameterInfo]:
        """
        Get basic info of all parameters
        """
    def get_param_bool(self, name: str) -> bool | None:
        """
        Get bool parameter value (returns None if not found)
        """
    def get_param_float(self, name: str) -> float | None:
        """
        Get float parameter value (returns None if not found)
        """
    def get_param_int(self, name: str) -> int | None:
        """
        Get integer parameter value (returns None if not found)
        """
    def get_param_string(self, name: str) -> str | None:
        """
        Get string parameter value (returns None if not found)
        """
    def get_tool_info(self) -> ToolInfo:
        """
        Get tool information
        """
    def set_param_bool(self, name: str, value: bool) -> bool:
        """
        Set bool parameter
        """
    def set_param_float(self, name: str, value: typing.SupportsFloat | typing.SupportsIndex) -> bool:
        """
        Set float parameter
        """
    def set_param_int(self, name: str, value: int) -> bool:
        """
        Set integer parameter
        """
    def set_param_string(self, name: str, value: str) -> bool:
        """
        Set string parameter
        """
class ICamera:
    """
    An opened camera. In a child made by os.fork, every method of a camera (and of a tool taken from it) opened in the parent raises RuntimeError, and no callable registered in the parent is called. A child forked from inside a callback runs on the camera's thread, which has nothing left to deliver there: it must end with os._exit.
    """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def close(self) -> None:
        """
        Close the camera and release all resources
        """
    def export_camera_config(self, json_file_path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bool:
        """
        Export camera config to JSON file
        """
    def get_description(self) -> CameraDescription:
        """
        Get camera description
        """
    def get_height(self) -> int:
        """
        Get sensor height in pixels
        """
    def get_next_batch(self) -> numpy.ndarray | None:
        """
        Get next event batch as structured numpy array with fields: x, y, polarity, timestamp. None once no batch can come: before the first start, after stop, once the batches queued before it are taken (until the next start), after the stream ended, and on a camera closed before the call (a call waiting when another thread closes the camera returns an empty array)
        """
    def get_tool(self, type: ToolType) -> CameraTool | None:
        """
        Get camera tool by ToolType
        """
    def get_tool_by_name(self, tool_name: str) -> CameraTool | None:
        """
        Get camera tool by name
        """
    def get_tool_info(self, type: ToolType) -> ToolInfo:
        """
        Get tool info by ToolType
        """
    def get_tools_info(self) -> list[ToolInfo]:
        """
        Get info of all available tools
        """
    def get_width(self) -> int:
        """
        Get sensor width in pixels
        """
    def import_camera_config(self, json_file_path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bool:
        """
        Import camera config from JSON file
        """
    def is_connected(self) -> bool:
        """
        Check if the camera is physically connected
        """
    def register_event_batch_callback(self, callback: collections.abc.Callable[[numpy.ndarray], object]) -> int:
        """
        Register event batch callback (copy). The events array is an owning copy and may be safely stored or used outside the callback. Returns callback id.
        """
    def register_event_batch_callback_nocopy(self, callback: collections.abc.Callable[[numpy.ndarray], object]) -> int:
        """
        Register event batch callback (no-copy). The events array is a read-only zero-copy view into the SDK buffer. It is only valid inside the callback; storing it and accessing it afterwards is undefined behaviour and may crash the process. Returns the same callback id as the copy variant.
        """
    def register_trigger_in_callback(self, callback: collections.abc.Callable[[EventTriggerIn], object]) -> int:
        """
        Register trigger-in callback, returns callback id
        """
    def set_batch_events_num(self, n: int) -> None:
        """
        Set the number of events per batch
        """
    def set_batch_events_time(self, n: int) -> None:
        """
        Set the time interval (us) for event batching
        """
    def set_statistics_callback(self, callback: collections.abc.Callable[[EvCameraStatisticInfo], object] | None) -> None:
        """
        Set statistics callback
        """
    def start(self) -> bool:
        """
        Start the camera (returns true on success)
        """
    def start_recording(self, file_path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bool:
        """
        Start recording events to file
        """
    def stop(self) -> bool:
        """
        Stop the camera (returns true on success)
        """
    def stop_recording(self) -> bool:
        """
        Stop recording events
        """
    def unregister_event_batch_callback(self, callback_id: int) -> bool:
        """
        Unregister event batch callback by id
        """
    def unregister_trigger_in_callback(self, callback_id: int) -> bool:
        """
        Unregister trigger-in callback by id
        """
class EvFileReader:
    @staticmethod
    def create_file_reader(filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> EvFileReader | None:
        """
        Create a file reader from filepath
        """
    def __reduce_ex__(self, protocol: typing.SupportsInt | typing.SupportsIndex) -> typing.NoReturn:
        ...
    def export_events_to_raw(self, start: int, end: int, out_file_path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> bool:
        """
        Extract event data in [start, end] to output raw file
        """
    def get_current_event_index(self) -> int:
        """
        Get event index at current position
        """
    def get_current_timestamp(self) -> int:
        """
        Get timestamp at current position
        """
    def get_end_time(self) -> int | None:
        """
        Get end timestamp (returns None if unavailable)
        """
    def get_event_count(self) -> int | None:
        """
        Get total number of events (returns None if unavailable)
        """
    def get_file_metadata(self) -> EvFileInfo | None:
        """
        Get file metadata (returns None if unavailable)
        """
    def get_height(self) -> int:
        """
        Get sensor height in pixels
        """
    def get_start_time(self) -> int | None:
        """
        Get start timestamp (returns None if unavailable)
        """
    def get_width(self) -> int:
        """
        Get sensor width in pixels
        """
    def is_end_reached(self) -> bool:
        """
        Check if all events have been read
        """
    def open(self) -> bool:
        """
        Load and index the file (may take time for large files)
        """
    def read_events(self, n: int) -> numpy.ndarray:
        """
        Read n events from current position
        """
    def read_events_by_time_interval(self, interval: int) -> numpy.ndarray:
        """
        Read events within a time interval (us) from current position
        """
    def read_events_by_time_interval_from_event_index(self, event_num: int, interval: int) -> numpy.ndarray:
        """
        Read events within a time interval starting from the event_num-th event
        """
    def read_events_by_time_interval_from_timestamp(self, start: int, interval: int) -> numpy.ndarray:
        """
        Read events within a time interval starting from a given timestamp
        """
    def read_events_from_event_index(self, event_num: int, n: int) -> numpy.ndarray:
        """
        Read n events starting from the event_num-th event
        """
    def read_events_from_timestamp(self, start: int, n: int) -> numpy.ndarray:
        """
        Read n events starting from a given timestamp
        """
    def register_trigger_in_callback(self, callback: collections.abc.Callable[[EventTriggerIn], object]) -> int:
        """
        Register trigger-in callback for file reader
        """
    def seek_to_event_index(self, n_event: int) -> bool:
        """
        Seek to the n-th event
        """
    def seek_to_timestamp(self, t: int) -> bool:
        """
        Seek to a specific timestamp
        """
    def unregister_trigger_in_callback(self, callback_id: int) -> bool:
        """
        Unregister trigger-in callback by id
        """
def get_build_date() -> str:
    """
    Get build date
    """
def get_version() -> str:
    """
    Get library version
    """
BOOL: ToolParameterType
ENUM: ToolParameterType
FLOAT: ToolParameterType
INT: ToolParameterType
MIPI: InterfaceType
NO_CONDITION: BatchConditionType
N_EVENTS: BatchConditionType
N_US: BatchConditionType
STARTED: CameraStatus
STOPPED: CameraStatus
STRING: ToolParameterType
TOOL_ANTI_FLICKER: ToolType
TOOL_BIAS: ToolType
TOOL_EVENT_RATE_CONTROL: ToolType
TOOL_EVENT_TRAIL_FILTER: ToolType
TOOL_ROI: ToolType
TOOL_SYNC: ToolType
TOOL_TRIGGER_IN: ToolType
USB: InterfaceType
