import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { TextField } from "./TextField";

afterEach(cleanup);

describe("TextField", () => {
  it("a password field starts hidden and flips with the eye", () => {
    render(<TextField label="Password" type="password" placeholder="Password" defaultValue="s3cret" />);
    const input = screen.getByPlaceholderText("Password") as HTMLInputElement;
    expect(input.type).toBe("password");
    const eye = screen.getByRole("button");
    expect(eye.getAttribute("type")).toBe("button");
    expect(screen.getByAltText("Show password")).toBeTruthy();

    fireEvent.click(eye);
    expect(input.type).toBe("text");
    expect(screen.getByAltText("Hide password")).toBeTruthy();
    expect(input.value).toBe("s3cret");

    fireEvent.click(eye);
    expect(input.type).toBe("password");
    expect(screen.getByAltText("Show password")).toBeTruthy();
  });

  it("the eye never submits the form around it", () => {
    let submitted = 0;
    render(
      <form onSubmit={(e) => { e.preventDefault(); submitted++; }}>
        <TextField type="password" placeholder="p" />
      </form>,
    );
    fireEvent.click(screen.getByRole("button"));
    expect(submitted).toBe(0);
  });

  it.each([
    ["text", "text"],
    ["email", "email"],
    [undefined, "text"],
  ])("a %s field has no eye and keeps its type", (type, shownType) => {
    render(<TextField label="Email" type={type} placeholder="x" />);
    expect(screen.queryByRole("button")).toBeNull();
    expect((screen.getByPlaceholderText("x") as HTMLInputElement).type).toBe(shownType);
    expect(screen.getByText("Email")).toBeTruthy();
  });

  it("starts hidden again on every mount", () => {
    const { unmount } = render(<TextField type="password" placeholder="p" />);
    fireEvent.click(screen.getByRole("button"));
    unmount();
    render(<TextField type="password" placeholder="p" />);
    expect((screen.getByPlaceholderText("p") as HTMLInputElement).type).toBe("password");
  });

  it("passes the other properties to the input", () => {
    render(<TextField type="password" placeholder="p" required disabled />);
    const input = screen.getByPlaceholderText("p") as HTMLInputElement;
    expect(input.required).toBe(true);
    expect(input.disabled).toBe(true);
  });
});
