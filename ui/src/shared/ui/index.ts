export { ScreenFrame, type ScreenFrameProps } from "./ScreenFrame";
export { screenFrameLook, type ScreenFrameLook } from "./screenFrameLook";
export { PillButton, type PillButtonProps, type PillVariant } from "./PillButton";
export { TextField, type TextFieldProps } from "./TextField";
export { CodeInput, type CodeInputProps } from "./CodeInput";
export { Spinner } from "./Spinner";
